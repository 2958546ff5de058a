// A live Claude Code run as the run floor drives it (see live.h): the prompt written to the
// program's input, the stops, the permission mode, the answers, the status, the end.
#include "engine/agents/claude/live.h"

#include <algorithm>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/prompt_check.h"
#include "engine/agents/claude/stream.h"
#include "engine/base/clock.h"
#include "engine/core/context.h"
#include "engine/proc/child.h"
#include "engine/run/answer.h"
#include "engine/run/attachments.h"
#include "engine/run/context.h"
#include "engine/run/gate.h"
#include "engine/run/prompt.h"
#include "engine/run/registries.h"
#include "engine/run/resume.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace tv {

// ---- Registering and finding ----

void live_claude_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<ClaudeLive> handle) {
  live_run_add(runs, run_id, std::move(handle));
}
void live_window_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<ClaudeWindowRun> handle) {
  live_run_add(runs, run_id, std::move(handle));
}

std::shared_ptr<ClaudeLive> live_claude_remove(RunRegistries& runs, int64_t run_id) {
  return live_run_take_as<ClaudeLive>(runs, run_id);
}

std::shared_ptr<ClaudeWindowRun> live_window_remove(RunRegistries& runs, int64_t run_id) {
  return live_run_take_as<ClaudeWindowRun>(runs, run_id);
}

std::expected<std::shared_ptr<ClaudeLive>, Refused> live_claude_get(RunRegistries& runs, int64_t run_id) {
  auto live = live_run_get(runs, run_id);
  if (!live) return std::unexpected(live.error());
  if (auto handle = std::dynamic_pointer_cast<ClaudeLive>(*live)) return handle;
  return std::unexpected(Refused(refused::RunGone{run_id}));
}

std::shared_ptr<ClaudeWindowRun> live_window_get(RunRegistries& runs, int64_t run_id) {
  return std::dynamic_pointer_cast<ClaudeWindowRun>(live_run_find(runs, run_id));
}

Result<void> program_input_write(ClaudeLive& live, std::string_view bytes) {
  return live.input.send(std::string(bytes));
}

std::expected<Json, std::string> claude_control_ask(ClaudeLive& live, const Json& request,
                                                    std::chrono::milliseconds limit) {
  struct Waiter {
    std::mutex lock;
    std::condition_variable done;
    std::optional<std::pair<bool, Json>> answer;
  };
  auto waiter = std::make_shared<Waiter>();
  // One counter for the whole engine: ids never repeat, whichever run asks.
  static std::atomic<uint64_t> asked{0};
  const std::string id = "studio-ask-" + std::to_string(live.run_id) + "-" + std::to_string(++asked);
  {
    std::lock_guard g(live.lock);
    live.control_waiters[id] = [waiter](bool success, const Json& response) {
      std::lock_guard w(waiter->lock);
      waiter->answer.emplace(success, response);
      waiter->done.notify_all();
    };
  }
  Json line = Json::object();
  line["type"] = "control_request";
  line["request_id"] = id;
  line["request"] = request;
  auto forget = [&] {
    std::lock_guard g(live.lock);
    live.control_waiters.erase(id);
  };
  if (auto written = program_input_write(live, json_dump(line) + "\n"); !written) {
    forget();
    return std::unexpected("the CLI could not be written to: " + written.error().display());
  }
  std::unique_lock w(waiter->lock);
  if (!waiter->done.wait_for(w, limit, [&] { return waiter->answer.has_value(); })) {
    w.unlock();
    forget();
    return std::unexpected("the CLI did not answer within " + std::to_string(limit.count() / 1000) + " seconds");
  }
  const auto [success, response] = *waiter->answer;
  if (!success) {
    const Json& error = json_member(response, "error");
    return std::unexpected(error.is_string() ? error.get<std::string>() : json_dump(error));
  }
  return json_member(response, "response");
}

// ---- The stream run ----

std::string ClaudeLive::native_id() {
  std::lock_guard g(status_lock);
  return session_id;
}

TurnState ClaudeLive::turn_state() {
  std::lock_guard g(lock);
  TurnState t;
  t.turn = turn;
  t.busy = busy;
  t.prompts_waiting = !sent.empty();
  t.working = state != 0;
  t.retry_stopped = retry_stopped;
  return t;
}

std::expected<void, Refused> ClaudeLive::prompt_send(EngineContext&, const std::string& prompt_id,
                                                     const std::string& text, const std::vector<std::string>&,
                                                     const std::vector<PromptFile>& files) {
  // 9
  auto parts = attachments_read(files);
  if (!parts) return std::unexpected(parts.error());
  // 11
  const std::string line = claude_prompt_line(prompt_id, text, parts->notes, parts->pictures);
  // 12, 13: what the session files hold before the prompt, to tell later whether the
  // program took it.
  SentPrompt written;
  written.id = prompt_id;
  {
    std::lock_guard s(status_lock);
    written.session_id = session_id;
  }
  if (claude_folder) written.file_lengths = claude_session_file_lengths(*claude_folder, written.session_id);
  // 14: queued for the program's input; the program's reading is not waited for.
  if (auto sent_now = program_input_write(*this, line); !sent_now)
    return std::unexpected(refused::CouldNotWrite{sent_now.error().display()});
  std::lock_guard g(lock);
  written.count = ++prompts_written;
  written.written_ms = now_ms();
  written.written_at = std::chrono::steady_clock::now();
  written.waiting = busy;
  sent.push_back(std::move(written));
  // The owner goes on with a held run: it is not held again.
  spend_holds_on_prompt(spend_holds);
  turn = true;
  last_prompt = prompt_id;
  // The run's limits count what this prompt makes the program spend.
  spend = run_spend_new(options.limits, now_ms());
  return {};
}

std::expected<void, Refused> ClaudeLive::turn_stop(EngineContext& ctx) {
  return order.run([&]() -> std::expected<void, Refused> {
    const std::string request_id = "studio-stop-" + std::to_string(now_ms());
    {
      std::lock_guard g(lock);
      // An idle run has no turn to stop: nothing is asked, so nothing is forced later.
      if (!turn && sent.empty()) return {};
      if (stop_asked_ms) return {};
      stop_asked_ms = steady_clock_ms();
      stop_asked = true;  // stops the turn now, not after the step
    }
    (void)program_input_write(*this, claude_control_request(request_id));
    run_event_note_text(*ctx.db, run_id, run_kind::stop_asked, std::nullopt, "{}");
    run_changed_notify(ctx, run_id);
    return {};
  });
}

std::expected<void, Refused> ClaudeLive::turn_stop_after_step(EngineContext& ctx) {
  return order.run([&]() -> std::expected<void, Refused> {
    {
      std::lock_guard g(lock);
      if (!turn || stop_asked_ms || stop_after_ms) return {};
      stop_after_ms = steady_clock_ms();
    }
    run_event_note_text(*ctx.db, run_id, "stop_after_asked", std::nullopt, "{}");
    // Requests that wait for the person are refused: nothing new starts after the step.
    std::vector<std::string> open;
    {
      std::lock_guard g(lock);
      open = asks_open;
    }
    for (const std::string& id : open) (void)permission_answer_cmd(ctx, run_id, id, permit_deny_stopping_answer());
    run_changed_notify(ctx, run_id);
    return {};
  });
}

std::expected<void, Refused> ClaudeLive::stop_now(EngineContext& ctx) {
  {
    std::lock_guard g(lock);
    if (!stop_asked_ms) stop_asked_ms = steady_clock_ms();
    // The driver must not force it a second time, and the end reads as stopped, not failed.
    closed_by_force = true;
    stopped_now = true;
  }
  return job_end_by_force(ctx, run_id, job);
}

std::optional<bool> ClaudeLive::continue_after_limit(bool on, int64_t margin_s) {
  std::lock_guard g(lock);
  std::lock_guard s(status_lock);
  if (!limit) return std::nullopt;
  const bool automatic = on && limit->resets_at.has_value();
  continue_auto = automatic;
  if (limit->resets_at) continue_at = *limit->resets_at + margin_s;
  return automatic;
}

void ClaudeLive::usage_limit_continue(EngineContext& ctx) {
  {
    std::lock_guard g(status_lock);
    continue_at.reset();
    limit.reset();
  }
  limit_reset_continue(ctx, run_id, program_name());
}

std::optional<Json> ClaudeLive::context_usage_ask() {
  {
    // Only a session that does nothing now: no turn, nothing waiting to be taken up.
    std::lock_guard g(lock);
    if (turn || !sent.empty() || busy) return std::nullopt;
  }
  auto answer = claude_control_ask(*this, Json{{"subtype", "get_context_usage"}, {"detail", "summary"}});
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

std::expected<Json, Refused> ClaudeLive::permission_mode_set(EngineContext&, const std::string& wanted,
                                                             const std::string& mode, const Json& used) {
  // Asked outside the run's order: the answer comes through the run's own reader, and no
  // lock is held while it is awaited.
  auto answer = claude_control_ask(*this, Json{{"subtype", "set_permission_mode"}, {"mode", mode}});
  if (!answer) return std::unexpected(Refused::not_changed(answer.error(), used));
  if (json_member(*answer, "mode") != mode)
    return std::unexpected(
        Refused::not_changed("the CLI did not say it is in " + mode + " now: " + json_dump(*answer), used));
  std::lock_guard g(lock);
  permission_mode = wanted;
  return Json{{"mode", mode}};
}

bool ClaudeLive::request_waits(std::string_view request_id) {
  std::lock_guard g(lock);
  return std::find(asks_open.begin(), asks_open.end(), request_id) != asks_open.end();
}

std::expected<void, Refused> ClaudeLive::answer_write(EngineContext& ctx, std::string_view request_id,
                                                      const Json& answer) {
  if (!request_waits(request_id))
    return std::unexpected(Refused::bad_request("Claude Code asks nothing under " + std::string(request_id) + " now"));
  std::optional<std::pair<std::string, Json>> once;
  if (answer_allows(answer)) once = allowed_once_record(*ctx.db, run_id, request_id);
  if (auto written = program_input_write(*this, claude_control_response_write(request_id, answer)); !written) {
    return std::unexpected(refused::CouldNotWrite{written.error().display()});
  }
  {
    std::lock_guard g(lock);
    std::erase(asks_open, std::string(request_id));
    turn = true;
    state = 1;  // working
  }
  answer_record(ctx, run_id, request_id, answer, once);
  return {};
}

void ClaudeLive::status_read(RunRegistries& runs, int64_t now, RunStatus& s) {
  auto since = [now](int64_t then) { return then > now ? 0 : now - then; };
  {
    std::lock_guard g(status_lock);
    s.partial = partial;
    if (thinking_since_ms) s.thinking = Thinking{since(*thinking_since_ms), thinking_tokens};
    if (output_ms) s.quiet_secs = since(*output_ms) / 1000;
    s.background = background;
    // A mark dated after now (a clock step) still counts as fresh.
    if (busy_tool && (busy_tool_ms > now || now - busy_tool_ms < kBusyToolShownMs)) s.busy_tool = busy_tool;
    if (limit) {
      s.limited = true;
      s.resets_at = limit->resets_at;
    }
    s.continue_at = continue_at;
    s.weight = weight;
  }
  s.programs = job_process_count(job);
  if (job.valid()) s.cpu = job_cpu_percent(job, job_cpu);
  s.suggestion = prompt_suggestion_get(runs, run_id);
}

Options ClaudeLive::retry_options() { return options_with_settings(options, settings); }

void ClaudeLive::queue_offer(EngineContext& ctx) {
  if (ctx.runs) queue_send_next(*ctx.runs, run_id);
}

void ClaudeLive::end(RunRegistries&) {
  {
    std::lock_guard g(lock);
    ending = true;
  }
  // The program sees the end of its input once what was queued is written, and ends; its
  // reader then records the end and takes the run out of the live registry.
  input.close();
}

void ClaudeLive::engine_stop(RunRegistries&) {
  {
    std::lock_guard g(lock);
    // The run's stop times are on the steady clock, as the reader reads them.
    if (!stop_asked_ms) stop_asked_ms = steady_clock_ms();
    stop_asked = true;
    stopped_by_engine = true;
  }
  // Nothing more goes to the program; a writer waiting for a program that does not read
  // is let go.
  input.abort();
  (void)job.terminate();
}

// ---- The run in a console window ----

namespace {

std::unexpected<Refused> in_window() { return std::unexpected(Refused(refused::InWindow{})); }

}  // namespace

std::optional<Refused> ClaudeWindowRun::not_driven() const { return Refused(refused::InWindow{}); }

std::expected<void, Refused> ClaudeWindowRun::prompt_send(EngineContext&, const std::string&, const std::string&,
                                                          const std::vector<std::string>&,
                                                          const std::vector<PromptFile>&) {
  return in_window();
}
std::expected<void, Refused> ClaudeWindowRun::turn_stop(EngineContext&) { return in_window(); }
std::expected<void, Refused> ClaudeWindowRun::turn_stop_after_step(EngineContext&) { return in_window(); }
std::expected<void, Refused> ClaudeWindowRun::stop_now(EngineContext&) { return in_window(); }
std::expected<Json, Refused> ClaudeWindowRun::permission_mode_set(EngineContext&, const std::string&,
                                                                  const std::string&, const Json&) {
  return in_window();
}
std::expected<Json, Refused> ClaudeWindowRun::model_change(EngineContext&, const std::optional<std::string>&,
                                                           const std::optional<std::string>&) {
  return in_window();
}
std::expected<Json, Refused> ClaudeWindowRun::speed_change(EngineContext&, const std::string&) { return in_window(); }
std::expected<void, Refused> ClaudeWindowRun::answer_write(EngineContext&, std::string_view, const Json&) {
  return in_window();
}

void ClaudeWindowRun::engine_stop(RunRegistries&) {
  std::optional<WindowProgram> taken;
  {
    std::lock_guard g(lock);
    taken = std::exchange(process, std::nullopt);
  }
  // Ended outside the entry's lock; its watcher then finds it gone and ends the run.
  if (taken) (void)taken->terminate();
}

}  // namespace tv
