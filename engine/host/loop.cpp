// The engine's periodic loop (see loop.h): the decisions of each pass, and the wiring
// of the loop to the host state.
#include "engine/host/loop.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "engine/base/clock.h"
#include "engine/base/thread_tally.h"
#include "engine/helper_sessions/report.h"
#include "engine/host/connection.h"
#include "engine/host/limit_continue.h"
#include "engine/host/server.h"
#include "engine/host/state.h"
#include "engine/run/live.h"
#include "engine/run/resume.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/usage/arrived.h"

namespace tv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int64_t kMaxAwakeMinutes = 240;
// A tray title and the notices appear only once the studio has been gone this long.
constexpr milliseconds kShownAfter{2000};

std::optional<std::string> setting_read(Db* db, std::string_view key) {
  if (!db) return std::nullopt;
  auto v = settings_get(*db, key);
  if (!v) return std::nullopt;
  return *v;
}

// An optional sign, then decimal digits, within 64 bits.
std::optional<int64_t> whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (negative && magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string id_list(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

std::vector<int64_t> call_ids(const std::function<std::vector<int64_t>()>& f) { return f ? f() : std::vector<int64_t>{}; }
bool call_bool(const std::function<bool()>& f) { return f && f(); }
void call(const std::function<void()>& f) {
  if (f) f();
}

void trace_append(const LoopHooks& hooks, milliseconds alone, bool closed_idle) {
  int64_t ms = now_ms();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  std::vector<int64_t> conns;
  if (hooks.connection_numbers)
    for (uint64_t n : hooks.connection_numbers()) conns.push_back(static_cast<int64_t>(n));
  std::string line = std::string(stamp) + " conns=" + id_list(conns) + " live=" + id_list(call_ids(hooks.live_ids)) +
                     " windows=" + id_list(call_ids(hooks.window_ids)) + " codex=" + id_list(call_ids(hooks.codex_ids)) +
                     " grok=" + id_list(call_ids(hooks.grok_ids)) + " alone_ms=" + std::to_string(alone.count()) +
                     " background=" + (hooks.studio_left->load() ? "true" : "false") +
                     " closed_idle=" + (closed_idle ? "true" : "false") + "\n";
  std::FILE* f = std::fopen((hooks.data + "/host-trace.log").c_str(), "ae");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace

milliseconds awake_grace(const std::optional<std::string>& minutes_setting, milliseconds fallback) {
  if (!minutes_setting) return fallback;
  auto n = whole_number(*minutes_setting);
  if (!n) return fallback;
  int64_t minutes = *n < 1 ? 0 : (*n > kMaxAwakeMinutes ? kMaxAwakeMinutes : *n);
  return std::chrono::minutes(minutes);
}

bool keep_awake_step(AwakeState& state, bool working, Db* db, milliseconds default_grace, Clock::time_point now,
                     const AwakeMaker& make) {
  if (!working && !state.request) return false;
  if (setting_read(db, "awake") == "off") {
    state.request.reset();
    state.last_working.reset();
    return false;
  }
  milliseconds grace = awake_grace(setting_read(db, "awake.minutes"), default_grace);
  if (working) {
    state.last_working = now;
    if (!state.request && make) {
      // A failed request is tried again at the next second while sessions work.
      if (auto r = make(); r && *r) state.request = std::move(*r);
    }
  } else if (!state.last_working || now - *state.last_working >= grace) {
    state.request.reset();
  }
  return state.request != nullptr;
}

void loop_run(LoopHooks& hooks, const LoopTimes& times) {
  uint64_t tick = 0;
  Clock::time_point studio_seen = Clock::now();
  bool closed_idle = false;
  AwakeState awake;

  auto any_live = [&] {
    return !call_ids(hooks.live_ids).empty() || !call_ids(hooks.window_ids).empty() ||
           !call_ids(hooks.codex_ids).empty() || !call_ids(hooks.grok_ids).empty();
  };

  for (;;) {
    std::this_thread::sleep_for(times.tick);
    ++tick;
    Clock::time_point now = Clock::now();

    if (tick % 4 == 0) {
      call(hooks.studio_install_report);
      bool working = call_bool(hooks.runs_working) || !call_ids(hooks.codex_ids).empty() ||
                     !call_ids(hooks.grok_ids).empty();
      bool held = keep_awake_step(awake, working, hooks.db.get(), times.awake_after, now, hooks.awake_make);
      hooks.keeping_awake->store(held);
      call(hooks.hook_events_take);
    }
    if (tick % 4 == 2) call(hooks.helpers_report);
    if (tick % 120 == 60) call(hooks.limit_continue_scan);
    if (tick % 8 == 6) {
      if (hooks.resume_after_limit_scan) hooks.resume_after_limit_scan(now_ms() / 1000);
    } else if (tick % 8 == 4) {
      call(hooks.lan_refresh);
    }
    if (hooks.agent && tick % 20 == 10 && hooks.restart_at_ms->load() == 0) call(hooks.update_restart);
    if (int64_t at = hooks.restart_at_ms->load(); at != 0 && now_ms() >= at) hooks.stop->store(true);
    if (hooks.stop->load()) break;

    auto alone = std::chrono::duration_cast<milliseconds>(now - studio_seen);
    if (tick % 4 == 2 && hooks.trace) trace_append(hooks, alone, closed_idle);

    if (call_bool(hooks.studio_present)) {
      call(hooks.tray_hide);
      call(hooks.notice_watch_clear);
      studio_seen = now;
      closed_idle = false;
      hooks.studio_left->store(false);
      continue;
    }

    // Nobody is there to finish editing a queued prompt: release it so it can be sent.
    if (hooks.db) {
      if (auto changed = queue_editing_clear(*hooks.db); changed && *changed > 0) call(hooks.queue_send_next_all);
    }
    // An agent computer's engine is driven from elsewhere and never stops by itself.
    if (hooks.agent) continue;

    bool left = hooks.studio_left->load();
    if (!closed_idle && (left || alone >= times.studio_gone_after)) {
      call(hooks.idle_sessions_end);
      closed_idle = true;
    }
    bool busy = call_bool(hooks.busy);
    if (tick % 4 == 0 && hooks.phones_allowed) hooks.phones_present->store(call_bool(hooks.paired_phones_present));
    bool live = any_live();
    if (!live && !busy && (left || (!hooks.phones_present->load() && alone >= times.alone_stop_after))) break;
    if (hooks.tray_title) hooks.tray_title(live && alone >= kShownAfter);
    if (tick % 8 == 0 && alone >= kShownAfter && live) call(hooks.notice_pass);
  }

  StopSteps steps = hooks.stop_steps;
  steps.awake_release = [&] {
    awake.request.reset();
    awake.last_working.reset();
    hooks.keeping_awake->store(false);
  };
  if (hooks.notice_watch_clear) steps.notice_watch_drop = hooks.notice_watch_clear;
  engine_stop(steps);
}

void host_loop(HostState& host, const LoopConfig& config) {
  LoopTimes times = config.times;
  if (auto v = setting_read(host.db.get(), kAloneStopSetting)) {
    if (auto ms = whole_number(*v); ms && *ms > 0) times.alone_stop_after = milliseconds(*ms);
  }

  LoopHooks hooks;
  hooks.agent = host.agent.load();
  hooks.phones_allowed = host.phones_allowed.load();
  hooks.studio_left = &host.studio_left;
  hooks.stop = &host.stop;
  hooks.keeping_awake = &host.keeping_awake;
  hooks.phones_present = &host.phones_present;
  hooks.restart_at_ms = &host.restart_at_ms;
  hooks.db = host.db;
  hooks.data = host.data;
  hooks.trace = std::getenv("TOLLIVANE_HOST_TRACE") != nullptr;

  auto conns = host.connections;
  bool local_only_counts = hooks.phones_allowed;
  hooks.studio_present = [conns, local_only_counts] {
    if (!conns) return false;
    return local_only_counts ? !conns->local_snapshot().empty() : conns->size() > 0;
  };
  hooks.connection_numbers = [conns] {
    std::vector<uint64_t> out;
    if (conns)
      for (const auto& c : conns->snapshot()) out.push_back(c->number());
    return out;
  };
  auto runs = host.registries;
  if (runs) {
    hooks.live_ids = [runs] { return live_run_ids(*runs); };
    hooks.window_ids = [runs] { return window_run_ids(*runs); };
    hooks.codex_ids = [runs] { return codex_run_ids(*runs); };
    hooks.grok_ids = [runs] { return grok_run_ids(*runs); };
    hooks.idle_sessions_end = [runs] { idle_sessions_end(*runs); };
    hooks.stop_steps.runs_stop_all = [runs] { live_runs_stop_all(*runs); };
    hooks.stop_steps.runs_gone = [runs] {
      return runs->live_runs.empty();
    };
  }
  if (auto ctx = host.context; ctx && ctx->db) hooks.helpers_report = [ctx] { helpers_report(*ctx, now_ms()); };
  if (auto ctx = host.context; ctx && ctx->runs) {
    hooks.resume_after_limit_scan = [ctx](int64_t now_s) { (void)resume_after_limit_scan(*ctx, now_s); };
    hooks.limit_continue_scan = [ctx] { limit_continue_scan(*ctx, now_ms()); };
  }
  hooks.hook_events_take = config.hook_events_take;
  hooks.tray_hide = config.tray_hide;
  hooks.tray_title = config.tray_title;
  hooks.stop_steps.tray_remove = config.tray_remove;
  hooks.lan_refresh = config.lan_refresh;
  hooks.stop_steps.lan_withdraw = config.lan_withdraw;
  hooks.awake_make = [] { return platform::keep_awake_request(kAwakeReason); };
  std::string data = host.data;
  std::string token = host.token();
  hooks.stop_steps.engine_file_remove = [data, token] { engine_file_remove_if_ours(data, token); };
  // Listening ends first; every request read after that is refused as stopping.
  std::shared_ptr<std::atomic<bool>> stopping = host.context ? host.context->stopping : nullptr;
  hooks.stop_steps.listening_end = [accept = host.accept, stopping] {
    if (accept) (void)accept->stop_and_wait(std::chrono::seconds(2));
    if (stopping) stopping->store(true);
  };
  hooks.stop_steps.threads_end = [conns, limit = hooks.stop_steps.threads_limit, db = host.db] {
    if (conns) conns->shutdown_all();
    arrived_usage_forget_stop();
    if (engine_threads().wait_none(limit)) return;
    // Accounted for, not waited for any longer: a thread that holds on is recorded.
    Json body = Json::object();
    body["threads"] = static_cast<int64_t>(engine_threads().running());
    if (db) app_event_add(*db, "threads_left_at_stop", body);
  };
  if (auto db = host.db) hooks.stop_steps.database_close = [db] { db_close_at_stop(*db); };

  loop_run(hooks, times);
}

}  // namespace tv
