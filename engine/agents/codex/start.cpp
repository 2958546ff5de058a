// The Codex run start; see start.h.
#include "engine/agents/codex/start.h"
#include "engine/agents/codex/live.h"

#include <atomic>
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
#include "engine/store/settings.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t>& codex_serial_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

// Codex's home folder for the run: the last CODEX_HOME its environment sets (the
// account's folder among them), else Codex's default.
std::optional<std::string> codex_home_of(const std::vector<std::pair<std::string, std::string>>& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == "CODEX_HOME" && !text_trim(it->second).empty()) return it->second;
  return codex_home_dir();
}

}  // namespace

std::expected<std::string, RunError> codex_cli_path_for_run(EngineContext& ctx) {
  std::optional<std::string> found;
  if (ctx.runs) {
    std::lock_guard g(ctx.runs->launch_lock);
    found = ctx.runs->launch.programs[1];
  }
  return agent_program_for_run(ctx, AgentProgram::codex, found);
}

bool codex_way_is_exec(EngineContext& ctx) {
  auto way = settings_get(*ctx.db, "cli.codex.way");
  return way && *way && text_trim(**way) == "exec";
}

std::expected<int64_t, RunError> codex_run_start(EngineContext& ctx, const std::string& folder,
                                                 const std::string& name, const std::optional<std::string>& resume,
                                                 const Options& options) {
  Db& db = *ctx.db;
  // 1, 2, 3: the folder, the program and the account.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(refused::FolderMissing{folder});
  auto program = codex_cli_path_for_run(ctx);
  if (!program) return std::unexpected(program.error());
  auto account = run_account_env(ctx, "codex", folder, *program, options, SigninCheck{});
  if (!account) return std::unexpected(account.error());
  // 4, 5, 6: the way and the run row.
  const bool exec = codex_way_is_exec(ctx);
  auto run = run_insert(db, "codex", resume.value_or(""), name, folder, exec ? "exec" : "server", *program);
  if (!run) return std::unexpected(refused::Storage{run.error().display()});
  const int64_t run_id = *run;
  (void)run_set_state(db, run_id, "ready");

  // 7, 8: the live record.
  auto live = std::make_shared<CodexLive>();
  live->run_id = run_id;
  live->cwd = folder;
  live->exec = exec;
  live->options = account->options;
  live->home = codex_home_of(account->options.env);
  live->scope = permit_scope_new(folder, live->home);
  const std::string data = agent_setup_copy(ctx).data;
  live->scope.extra_folders.push_back(data + "/attachments");
  live->scope.data_folder = data;
  live->serial = ++codex_serial_counter();
  live->made_at = std::chrono::steady_clock::now();
  if (resume && !resume->empty()) live->session_id = *resume;
  const std::optional<std::string> model = text_trimmed_or_none(options.model);
  const std::optional<std::string> effort = text_trimmed_or_none(options.effort);
  const std::optional<std::string> speed = options.speed ? codex_service_tier(*options.speed) : std::nullopt;
  {
    std::lock_guard g(live->settings.lock);
    live->settings.start = ModelChoice{model, effort, speed};
  }
  if (ctx.runs) live_codex_add(*ctx.runs, run_id, live);

  // 9: what was asked at the start, when anything was.
  if (model || effort || text_trimmed_or_none(options.speed)) {
    auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json body = Json::object();
    body["model"] = text(model);
    body["effort"] = text(effort);
    body["speed"] = text(speed);
    run_event_note(db, run_id, run_kind::started_with, "started-with-" + std::to_string(run_id), body);
  }
  // 10, 11.
  run_changed_notify(ctx, run_id);
  return run_id;
}

void codex_run_start_install() { run_starter_set("codex", codex_run_start); }

}  // namespace tv
