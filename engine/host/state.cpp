// The engine host's shared records: the run-change notifier and the line identity.
#include "engine/host/state.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/host/connection.h"

namespace tv {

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

}  // namespace tv
