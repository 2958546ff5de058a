// The start of a Claude Code stream session; see claude_start.h.
#include "engine/agents/claude/start.h"
#include "engine/agents/claude/live.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/agents/claude/driver.h"
#include "engine/agents/finders.h"
#include "engine/base/thread_tally.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/proc/child.h"
#include "engine/run/brief.h"
#include "engine/run/checks.h"
#include "engine/run/env.h"
#include "engine/run/language.h"
#include "engine/run/live.h"
#include "engine/run/queue.h"
#include "engine/run/record.h"
#include "engine/run/store.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/usage/groups.h"
#include "platform/thread_name.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = text_trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool setting_is(Db& db, std::string_view key, std::string_view want) {
  auto v = settings_get(db, key);
  return v && *v && **v == want;
}

std::string language_event_name(const ReplyLanguage& l) { return l.code == "fa" ? l.english : l.native; }

}  // namespace

std::expected<std::string, RunError> agent_program_for_run(EngineContext& ctx, AgentProgram program,
                                                           const std::optional<std::string>& found) {
  if (found) return *found;
  std::optional<std::string> configured;
  const std::string key = "cli." + std::string(agent_program_name(program)) + ".path";
  if (auto v = settings_get(*ctx.db, key); v && *v && !text_trim(**v).empty()) configured = **v;
  CliSearch search = ctx.finders && ctx.finders->finders ? ctx.finders->finders->find(program, configured)
                                                         : agent_cli_find(program, configured);
  if (!search.found) return std::unexpected(cli_missing_refusal(program, search));
  return *search.found;
}

std::vector<std::string> claude_stream_args(const ClaudeArgs& a) {
  std::vector<std::string> v = {"-p",        "--input-format",         "stream-json",
                                "--output-format", "stream-json",      "--verbose",
                                "--replay-user-messages", "--include-partial-messages"};
  auto pair = [&](std::string_view flag, const std::optional<std::string>& value) {
    if (auto t = trimmed(value)) {
      v.emplace_back(flag);
      v.push_back(*t);
    }
  };
  if (a.resume) {
    pair("--resume", a.resume);
  } else {
    pair("--name", a.name);
  }
  pair("--model", a.model);
  pair("--effort", a.effort);
  v.emplace_back("--permission-mode");
  v.push_back(a.permission_mode);
  pair("--append-system-prompt-file", a.instructions_file);
  v.emplace_back("--permission-prompt-tool");
  v.emplace_back("stdio");
  if (a.prompt_suggestions) {
    v.emplace_back("--prompt-suggestions");
    v.emplace_back("true");
  }
  if (a.add_dir) {
    v.emplace_back("--add-dir");
    v.push_back(*a.add_dir);
  }
  return v;
}

Result<std::optional<std::string>> claude_latest_session_file(Db& db, const std::string& project_folder) {
  auto c = db.lock();
  return c->one(
      "SELECT s.file_path FROM sessions s JOIN projects p ON p.id=s.project_id "
      "WHERE p.path_key=?1 AND s.provider='claude' ORDER BY s.file_mtime DESC LIMIT 1",
      [](const Stmt& row) { return fs::path(row.text(0)).parent_path().string(); }, project_path_key(project_folder));
}

std::string attachments_dir(const std::string& data, const std::string& project_folder) {
  return fmt::format("{}/attachments/{:016x}", data, fnv1a64(project_path_key(project_folder)));
}

std::expected<ClaudeStartPrep, RunError> claude_start_prepare(EngineContext& ctx, const std::string& folder,
                                                              const std::optional<std::string>& resume,
                                                              const Options& options, std::string_view way) {
  Db& db = *ctx.db;
  ClaudeStartPrep p;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(refused::FolderMissing{folder});

  p.setup = agent_setup_copy(ctx);
  auto found = agent_program_for_run(ctx, AgentProgram::claude, p.setup.claude_path);
  if (!found) return std::unexpected(found.error());
  p.program = *found;

  if (way == "stream" && !provider_pays_by_key(db, "claude") &&
      setting_is(db, "pockets.claude.stream", "program_credit") &&
      !setting_is(db, "pockets.claude.stream.accepted", "1"))
    return std::unexpected(refused::PocketChanged{"claude", "program_credit"});

  p.helpers = helpers_brief_text(ctx, "claude", way, options.helper, resume);
  p.pointer = project_instructions_text("claude", folder);
  p.language = reply_language(db);
  const bool comments = settings_get_or(db, "lang.code", "studio.lang.code") == "reply";
  const bool workers = setting_is(db, "workers.register", "on");
  auto file = instructions_file_write(p.setup.data, p.language, comments, workers,
                                      text_join_sections(p.helpers.text, p.pointer.text));
  if (!file) return std::unexpected(refused::CouldNotStart{file.error().display()});
  p.instructions_file = *file;
  p.permission_mode = trimmed(options.permission_mode).value_or("manual");

  p.env = p.setup.env;
  for (const auto& e : options.env) p.env.push_back(e);
  auto account_folder = claude_account_env(ctx, folder, p.program, options, p.setup.claude_folder, p.env, SigninCheck{});
  if (!account_folder) return std::unexpected(account_folder.error());
  p.account = options.account.value_or(0);
  p.run_folder = claude_folder_for_run(*account_folder, p.setup.claude_folder);
  std::optional<std::string> todo_setting;
  if (auto v = settings_get(db, "cli.claude.todo"); v) todo_setting = *v;
  p.todo = todo_tools_wanted(todo_setting);
  if (p.todo && !env_has_todo_tools(p.env)) p.env.emplace_back("CLAUDE_CODE_ENABLE_TODO_TOOLS", "1");
  return p;
}

void claude_start_event_account(Db& db, int64_t run_id, int64_t account) {
  if (account != 0)
    run_event_note(db, run_id, run_kind::account, "account-" + std::to_string(run_id), Json{{"account", account}});
}

void claude_start_events_added(EngineContext& ctx, int64_t run_id, const ClaudeStartPrep& prep) {
  if (prep.language && !prep.instructions_file.empty())
    run_event_note(*ctx.db, run_id, run_kind::studio_added, "studio-added-language-" + std::to_string(run_id),
                   Json{{"what", "language"},
                        {"language", prep.language->code},
                        {"name", language_event_name(*prep.language)},
                        {"file", prep.instructions_file}});
  run_event_studio_added(ctx, run_id, !prep.helpers.text.empty(), prep.helpers.way);
  run_event_instructions_file(ctx, run_id, prep.pointer.file);
}

std::expected<int64_t, RunError> claude_run_start(EngineContext& ctx, const std::string& folder,
                                                  const std::string& name, const std::optional<std::string>& resume,
                                                  const Options& options) {
  Db& db = *ctx.db;
  // 1 to 4, 6, 9, 10: the checks, the program, the instructions, the account.
  auto prep = claude_start_prepare(ctx, folder, resume, options, "stream");
  if (!prep) return std::unexpected(prep.error());
  const AgentSetup& setup = prep->setup;
  const std::string& program = prep->program;

  // 5: the attachments folder (a failure is not the start's).
  std::error_code ec;
  const std::string attachments = attachments_dir(setup.data, folder);
  fs::create_directories(attachments, ec);

  // 6, 7: permission mode, name or session, model and effort.
  ClaudeArgs args;
  args.permission_mode = prep->permission_mode;
  args.resume = resume;
  args.name = std::string(text_trim(name));
  args.model = options.model;
  args.effort = options.effort;
  args.instructions_file = prep->instructions_file.empty() ? std::nullopt : std::optional(prep->instructions_file);
  args.add_dir = attachments;

  // 8: prompt suggestions when the program knows the flag.
  if (prompt_suggest_on(db)) args.prompt_suggestions = claude_help_has_flag(program, "--prompt-suggestions").value_or(false);

  // 10: the environment.
  ChildProgram request;
  request.program = program;
  request.args = claude_stream_args(args);
  request.folder = folder;
  request.env = prep->env;
  std::vector<std::string> removed = api_key_env_clear(ctx, request, "claude");
  const std::optional<std::string>& run_folder = prep->run_folder;
  const int64_t account = prep->account;
  const bool todo = prep->todo;
  const std::optional<ReplyLanguage>& language = prep->language;

  // 11: the run row.
  auto run = run_insert(db, "claude", resume.value_or(""), name, folder, "stream", program);
  if (!run) return std::unexpected(refused::Storage{run.error().display()});
  const int64_t run_id = *run;

  // 12, 13: the helper command, the pacing.
  // The hook program sits beside the running program; its path finds that folder.
  hook_helper_install(run_id, setup.data, request.env,
                      ctx.hook_program.empty() ? std::nullopt : std::optional<std::string>(ctx.hook_program));
  run_start_pace(ctx, setup.interval);

  // 14: the program.
  auto started = child_start_in_job(request);
  if (!started) {
    std::string text = program_start_error_fmt(started.error());
    (void)run_set_ended(db, run_id, "failed", std::nullopt, text);
    return std::unexpected(refused::CouldNotStart{text});
  }
  auto child = std::make_shared<RunningChild>(std::move(*started));

  // 15: ready, with the process id.
  if (auto r = run_set_ready(db, run_id, child->pid); !r) return std::unexpected(refused::Storage{r.error().display()});

  // 16: the events.
  const std::string id_text = std::to_string(run_id);
  claude_start_event_account(db, run_id, account);
  run_event_env_keys(ctx, run_id, "claude", removed, false);
  if (trimmed(options.model) || trimmed(options.effort)) {
    Json body = Json::object();
    body["model"] = trimmed(options.model) ? Json(*trimmed(options.model)) : Json(nullptr);
    body["effort"] = trimmed(options.effort) ? Json(*trimmed(options.effort)) : Json(nullptr);
    run_event_note(db, run_id, run_kind::asked, "asked-" + id_text, body);
  }
  if (todo)
    run_event_note_text(db, run_id, run_kind::studio_added, "studio-added-todo-" + id_text,
                        R"({"what":"todo_tools","variable":"CLAUDE_CODE_ENABLE_TODO_TOOLS"})");
  if (args.prompt_suggestions)
    run_event_note_text(db, run_id, run_kind::studio_added, "studio-added-suggest-" + id_text,
                        R"({"what":"prompt_suggestions","flag":"--prompt-suggestions"})");
  claude_start_events_added(ctx, run_id, *prep);

  // 17, 18: the scope and the live handle.
  auto live = std::make_shared<ClaudeLive>();
  live->run_id = run_id;
  live->cwd = folder;
  if (resume) live->session_id = *resume;
  live->permission_mode = args.permission_mode;
  live->scope = permit_scope_new(folder, run_folder);
  live->scope.extra_folders.push_back(attachments);
  live->scope.data_folder = setup.data;
  if (auto sessions = claude_latest_session_file(db, folder); sessions && *sessions)
    live->scope.extra_folders.push_back(**sessions + "/memory");
  live->claude_folder = run_folder;
  live->language = language;
  live->options = options;
  {
    std::lock_guard g(live->settings.lock);
    live->settings.start = ModelChoice{trimmed(options.model), trimmed(options.effort), trimmed(options.speed)};
  }
  if (auto fed = live->input.open(child->input.take(), "in-" + std::to_string(run_id)); !fed) {
    (void)child->job.terminate();
    (void)run_set_ended(db, run_id, "failed", std::nullopt, fed.error().display());
    return std::unexpected(refused::CouldNotStart{fed.error().display()});
  }
  live->job = std::move(child->job);
  job_cpu_start(live->job_cpu, live->job);
  if (ctx.runs) live_claude_add(*ctx.runs, run_id, live);

  // 19: the reader thread.
  auto shared_ctx = std::make_shared<EngineContext>(ctx);
  try {
    std::thread([shared_ctx, live, child, setup, run_id] {
      const std::string name = "run-" + std::to_string(run_id);
      platform::thread_name_set(name);
      thread_body_run(name, [&] { claude_stdout_read(shared_ctx, live, child, setup); });
    }).detach();
  } catch (const std::system_error& e) {
    // 20: no reader: the program cannot be followed, so it is ended.
    if (ctx.runs) live_claude_remove(*ctx.runs, run_id);
    (void)live->job.terminate();
    (void)run_set_ended(db, run_id, "failed", std::nullopt, e.what());
    return std::unexpected(refused::CouldNotStart{e.what()});
  }

  // 21.
  if (ctx.runs && ctx.runs->run_changed) ctx.runs->run_changed(run_id);
  return run_id;
}

void claude_run_start_install() { run_starter_set("claude", claude_run_start); }

}  // namespace tv
