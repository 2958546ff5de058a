// The engine host's shared records: connections, change channels, run registries, the
// line identity, the secret store over the vault and the shared finders.
#include "engine/host/state.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/host/connection.h"
#include "engine/store/vault.h"

namespace tv {

ChangeChannels change_channels_new() {
  auto [runs_tx, runs_rx] = channel_make<RunChange>();
  auto [wake_tx, wake_rx] = channel_make<Wake>();
  return ChangeChannels{ChangeSenders{std::move(runs_tx), std::move(wake_tx)},
                        ChangeReceivers{std::move(runs_rx), std::move(wake_rx)}};
}

void run_changed_notify(EngineContext& ctx, int64_t run_id) {
  if (ctx.runs && ctx.runs->run_changed) ctx.runs->run_changed(run_id);
}

RunChangedFn run_changed_notifier(ChangeSenders senders, std::shared_ptr<HostConnList> connections) {
  auto shared = std::make_shared<const ChangeSenders>(std::move(senders));
  return [shared, connections](int64_t run_id) {
    int64_t run = run_id > 0 ? run_id : 0;
    shared->runs.send(RunChange{run});
    shared->wake.send(Wake{});
    if (!connections) return;
    Json line = Json::object();
    line["push"] = "run";
    line["run"] = run_id;
    lines_push_all(*connections, json_dump(line));
  };
}

std::shared_ptr<RunRegistries> run_registries_new(std::shared_ptr<Db> db, LaunchSettings launch,
                                                  RunChangedFn run_changed) {
  auto r = std::make_shared<RunRegistries>();
  r->db = std::move(db);
  r->launch = std::move(launch);
  r->run_changed = std::move(run_changed);
  return r;
}

std::vector<int64_t> live_run_ids(RunRegistries& registries) {
  // The table is a sorted map, so its ids come out ascending.
  return registries.claude_runs.ids();
}

std::shared_ptr<LineIdentity> line_identity_new(std::string data, std::shared_ptr<SecretStore> secrets,
                                                std::string_view computer_id) {
  auto line = std::make_shared<LineIdentity>();
  line->data = std::move(data);
  line->secrets = std::move(secrets);
  line->vault_name = "Tollivane/line/" + std::string(computer_id);
  return line;
}

std::string HostState::token() {
  std::lock_guard g(info_lock);
  return info.token;
}

namespace {

class VaultSecrets : public SecretStore {
 public:
  Result<void> write(const std::string& name, const std::string& value) override { return vault_write(name, value); }
  Result<std::optional<std::string>> read(const std::string& name) override { return vault_read(name); }
  Result<void> remove(const std::string& name) override { return vault_delete(name); }
  bool is_system() const override { return true; }
};

}  // namespace

std::shared_ptr<SecretStore> vault_secrets_new() { return std::make_shared<VaultSecrets>(); }

std::shared_ptr<HostShared> host_shared_new(std::shared_ptr<ProgramFinders> finders) {
  auto shared = std::make_shared<HostShared>();
  shared->finders = std::move(finders);
  return shared;
}

}  // namespace tv
