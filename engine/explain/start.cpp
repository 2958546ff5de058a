#include "engine/explain/start.h"

#include <time.h>

#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/thread_tally.h"
#include "engine/core/context.h"
#include "engine/explain/explanation.h"
#include "engine/run/env.h"
#include "engine/run/registries.h"
#include "engine/run/store.h"
#include "platform/thread_name.h"

namespace tv {

namespace {

// Minutes east of UTC on this computer now.
int local_offset_minutes(int64_t now_ms) {
  const time_t seconds = static_cast<time_t>(now_ms / 1000);
  struct tm local {};
  if (!localtime_r(&seconds, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

void explain_thread_body(EngineContext& ctx, const std::string& data_folder, int64_t run_id,
                         const Json& request_id, ExplainRequest request) {
  Db& db = *ctx.db;
  if (auto row = run_get(db, run_id); row && *row) {
    request.provider = (*row)->provider;
    request.native_id = (*row)->native_id;
  }
  const ExplainAsker asker = [&db, &data_folder](const std::string& project, const std::string& instruction,
                                                 const std::string& input) {
    return engine_explain_ask(db, data_folder, project, instruction, input);
  };
  const ExplainTarget target{db, run_id, [&ctx](int64_t id) { run_changed_notify(ctx, id); }};
  const int64_t now = now_ms();
  explain_request(db, data_folder, request, request_id, &asker, target, FactsClock{now, local_offset_minutes(now)});
}

}  // namespace

void EngineExplainer::explain_start(EngineContext& ctx, int64_t run_id, const Json& request_id, std::string_view tool,
                                    const Json& input, PermitKind kind, const PermitScope& scope) {
  ExplainRequest request;
  request.tool = std::string(tool);
  request.input = input;
  request.project = permit_scope_shell(scope);
  request.kind = kind;
  try {
    // Counted from before it starts, so a stop that waits for the engine's threads sees it.
    std::thread([ctx, data_folder = data_folder_, run_id, request_id, request = std::move(request),
                 ticket = engine_threads().enter()]() mutable {
      const std::string name = "explain-" + std::to_string(run_id);
      platform::thread_name_set(name);
      thread_body_run(name, [&] { explain_thread_body(ctx, data_folder, run_id, request_id, std::move(request)); });
      ticket.release();
    }).detach();
  } catch (const std::system_error&) {
    // The request still waits for the owner; it is only not explained.
  }
}

}  // namespace tv
