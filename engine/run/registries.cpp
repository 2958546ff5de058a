// The change channels and the registries of live runs.
#include "engine/run/registries.h"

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
  return live_run_ids_where(registries, [](LiveRun& run) { return run.listed_live(); });
}

}  // namespace tv
