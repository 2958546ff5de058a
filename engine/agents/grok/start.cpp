// The Grok run start; see start.h.
#include "engine/agents/grok/start.h"
#include "engine/agents/grok/live.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/start.h"
#include "engine/agents/codex/bodies.h"
#include "engine/agents/finders.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/env.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/sessions/homes.h"

namespace tv {

namespace {

// Grok's home folder for the run: the last GROK_HOME its environment sets (the account's
// folder among them), else Grok's default.
std::optional<std::string> grok_home_of(const std::vector<std::pair<std::string, std::string>>& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == "GROK_HOME" && !text_trim(it->second).empty()) return it->second;
  return grok_home_dir();
}

}  // namespace

std::expected<std::string, RunError> grok_cli_path_for_run(EngineContext& ctx) {
  std::optional<std::string> found;
  if (ctx.runs) {
    std::lock_guard g(ctx.runs->launch_lock);
    found = ctx.runs->launch.programs[2];
  }
  return agent_program_for_run(ctx, AgentProgram::grok, found);
}

std::expected<int64_t, RunError> grok_run_start(EngineContext& ctx, const std::string& folder, const std::string& name,
                                                const std::optional<std::string>& resume, const Options& options) {
  Db& db = *ctx.db;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(refused::FolderMissing{folder});
  auto program = grok_cli_path_for_run(ctx);
  if (!program) return std::unexpected(program.error());
  auto account = run_account_env(ctx, "grok", folder, *program, options, SigninCheck{});
  if (!account) return std::unexpected(account.error());
  auto run = run_insert(db, "grok", resume.value_or(""), name, folder, "acp", *program);
  if (!run) return std::unexpected(refused::Storage{run.error().display()});
  const int64_t run_id = *run;
  (void)run_set_state(db, run_id, "ready");

  auto live = std::make_shared<GrokLive>();
  live->run_id = run_id;
  live->cwd = folder;
  live->options = account->options;
  live->scope = permit_scope_new(folder, grok_home_of(account->options.env));
  const std::string data = agent_setup_copy(ctx).data;
  live->scope.extra_folders.push_back(data + "/attachments");
  live->scope.data_folder = data;
  if (resume && !resume->empty()) {
    live->session_id = *resume;
    live->needs_load.store(true);
  }
  const std::optional<std::string> model = text_trimmed_or_none(options.model);
  const std::optional<std::string> effort = text_trimmed_or_none(options.effort);
  {
    std::lock_guard g(live->settings.lock);
    live->settings.start = ModelChoice{model, effort, std::nullopt};
  }
  if (ctx.runs) live_grok_add(*ctx.runs, run_id, live);

  if (model || effort) {
    auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json body = Json::object();
    body["model"] = text(model);
    body["effort"] = text(effort);
    run_event_note(db, run_id, run_kind::started_with, "started-with-" + std::to_string(run_id), body);
  }
  run_changed_notify(ctx, run_id);
  return run_id;
}

void grok_run_start_install() { run_starter_set("grok", grok_run_start); }

}  // namespace tv
