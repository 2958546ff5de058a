// The start and the watch of a Claude Code session in a console window; see window.h.
#include "engine/agents/claude/window.h"
#include "engine/agents/claude/live.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/start.h"
#include "engine/base/args.h"
#include "engine/base/files.h"
#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/base/thread_tally.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/proc/window.h"
#include "engine/run/brief.h"
#include "engine/run/checks.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "platform/thread_name.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

// Claude Code writes its session file soon after it starts; later it is looked for less often.
constexpr auto kWindowEarlyPoll = std::chrono::milliseconds(300);
constexpr auto kWindowLatePoll = std::chrono::seconds(1);
constexpr auto kWindowEarlyTime = std::chrono::seconds(30);
constexpr size_t kSessionIdMost = 200;

std::optional<std::string> window_text_option(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = text_trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The session file of the program: its session id, or absent while there is none to read.
std::optional<std::string> window_session_file_read(const std::string& claude_folder, uint32_t pid) {
  const std::string path = claude_folder + "/sessions/" + std::to_string(pid) + ".json";
  auto text = text_file_read(path);
  if (!text || !*text) return std::nullopt;
  return window_session_id_read(**text);
}

void window_run_changed(EngineContext& ctx, int64_t run_id) {
  if (ctx.runs && ctx.runs->run_changed) ctx.runs->run_changed(run_id);
}

}  // namespace

std::vector<std::string> claude_window_args(const std::optional<std::string>& resume, const std::string& name,
                                            const Options& options, const std::string& permission_mode,
                                            const std::string& instructions_file) {
  std::vector<std::string> v;
  auto pair = [&](std::string_view flag, const std::optional<std::string>& value) {
    if (auto t = window_text_option(value)) {
      v.emplace_back(flag);
      v.push_back(*t);
    }
  };
  if (resume)
    pair("--resume", resume);
  else
    pair("--name", name);
  pair("--model", options.model);
  pair("--effort", options.effort);
  v.emplace_back("--permission-mode");
  v.push_back(permission_mode);
  if (!instructions_file.empty()) {
    v.emplace_back("--append-system-prompt-file");
    v.push_back(instructions_file);
  }
  return v;
}

std::optional<std::string> window_session_id_read(std::string_view text) {
  auto parsed = json_parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("sessionId");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (id.empty() || id.size() > kSessionIdMost || text_has_control(id)) return std::nullopt;
  return id;
}

void window_watch(const std::shared_ptr<EngineContext>& ctx, const std::shared_ptr<ClaudeWindowRun>& run,
                  int64_t run_id, bool session_known) {
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    std::chrono::milliseconds wait = kWindowLatePoll;
    if (!session_known && run->claude_folder) {
      if (auto id = window_session_file_read(*run->claude_folder, run->pid)) {
        (void)run_update_identity(*ctx->db, run_id, *id, "", "", "");
        window_run_changed(*ctx, run_id);
        session_known = true;
      }
    }
    if (!session_known && std::chrono::steady_clock::now() - began < kWindowEarlyTime) wait = kWindowEarlyPoll;

    // The program's end is waited for between the looks, so it is seen at once.
    std::optional<WindowProgram> gone;
    {
      std::lock_guard g(run->lock);
      if (!run->process) break;  // the engine's stop ended it
      if (run->process->ended_within(std::chrono::milliseconds(0))) gone = std::exchange(run->process, std::nullopt);
    }
    if (gone) break;
    // The wait holds no lock: it is on the record's own hold on the program, so its end
    // is seen at once; without such a hold the watch looks again after the wait.
    if (run->ended_watch.pid() != 0)
      (void)run->ended_watch.ended_within(wait);
    else
      std::this_thread::sleep_for(wait);
  }
  (void)run_set_ended(*ctx->db, run_id, "ended", std::nullopt, "");
  if (ctx->runs) (void)live_window_remove(*ctx->runs, run_id);
  window_run_changed(*ctx, run_id);
}

std::expected<int64_t, RunError> claude_window_run_start(EngineContext& ctx, const std::string& folder,
                                                         const std::string& name,
                                                         const std::optional<std::string>& resume_given,
                                                         const Options& options, const WindowStartSeams& seams) {
  Db& db = *ctx.db;
  // A blank session id to continue counts as none, and neither "--resume" nor "--name" goes.
  const std::optional<std::string> resume = window_text_option(resume_given);
  const bool blank_resume = resume_given && !resume;

  // 1 to 7: the checks, the program, the instructions, the account.
  auto prep = claude_start_prepare(ctx, folder, resume, options, "window");
  if (!prep) return std::unexpected(prep.error());

  ChildProgram request;
  request.program = prep->program;
  request.args = claude_window_args(blank_resume ? std::optional<std::string>("") : resume,
                                    std::string(text_trim(name)), options, prep->permission_mode,
                                    prep->instructions_file);
  request.folder = folder;
  request.env = prep->env;
  std::vector<std::string> removed = api_key_env_clear(ctx, request, "claude");
  bool no_window = false;
  if (ctx.runs) {
    std::lock_guard g(ctx.runs->launch_lock);
    no_window = ctx.runs->launch.flag;
  }

  // 8: the run row.
  auto run = run_insert(db, "claude", resume.value_or(""), name, folder, "window", prep->program);
  if (!run) return std::unexpected(refused::Storage{run.error().display()});
  const int64_t run_id = *run;

  // 9, 10: the pacing and the program.
  run_start_pace(ctx, prep->setup.interval);
  const WindowPlace place{prep->setup.data + "/windows", "claude-" + std::to_string(run_id) + "-" + random_hex(4)};
  auto started = window_program_start(request, no_window, place);
  if (!started) {
    std::string text = program_start_error_fmt(started.error());
    (void)run_set_ended(db, run_id, "failed", std::nullopt, text);
    return std::unexpected(refused::CouldNotStart{text});
  }
  auto live = std::make_shared<ClaudeWindowRun>();
  live->claude_folder = prep->run_folder;
  live->pid = started->pid();
  if (auto hold = started->hold_copy()) live->ended_watch = std::move(*hold);
  live->process.emplace(std::move(*started));

  // 11: ready, with the process id; a run whose program is not recorded is not left running.
  auto ready = seams.ready_write ? seams.ready_write(db, run_id, live->pid) : run_set_ready(db, run_id, live->pid);
  if (!ready) {
    (void)live->process->terminate();
    (void)run_set_ended(db, run_id, "failed", std::nullopt, "could not save: " + ready.error().display());
    return std::unexpected(refused::Storage{ready.error().display()});
  }

  // 12 to 15: the state and the events.
  (void)run_set_state(db, run_id, "window");
  run_event_env_keys(ctx, run_id, "claude", removed, true);
  claude_start_event_account(db, run_id, prep->account);
  claude_start_events_added(ctx, run_id, *prep);

  // 16: the live record.
  if (ctx.runs) live_window_add(*ctx.runs, run_id, live);

  // 17: the watcher. Without it nothing would ever end the run, so the program is ended.
  auto shared_ctx = std::make_shared<EngineContext>(ctx);
  auto body = [shared_ctx, live, run_id, known = resume.has_value()] {
    const std::string thread = "window-" + std::to_string(run_id);
    platform::thread_name_set(thread);
    thread_body_run(thread, [&] { window_watch(shared_ctx, live, run_id, known); });
  };
  try {
    std::thread watcher = seams.thread_start ? seams.thread_start(body) : std::thread(body);
    watcher.detach();
  } catch (const std::system_error& e) {
    if (ctx.runs) (void)live_window_remove(*ctx.runs, run_id);
    std::optional<WindowProgram> program;
    {
      std::lock_guard g(live->lock);
      program = std::exchange(live->process, std::nullopt);
    }
    if (program) (void)program->terminate();
    const std::string text = std::string("could not watch the program: ") + e.what();
    (void)run_set_ended(db, run_id, "failed", std::nullopt, text);
    window_run_changed(ctx, run_id);
    return std::unexpected(refused::CouldNotStart{text});
  }

  // 18.
  window_run_changed(ctx, run_id);
  return run_id;
}

void claude_window_run_start_install() {
  run_starter_set("claude_window",
                  [](EngineContext& ctx, const std::string& folder, const std::string& name,
                     const std::optional<std::string>& resume, const Options& options) {
                    return claude_window_run_start(ctx, folder, name, resume, options);
                  });
}

}  // namespace tv
