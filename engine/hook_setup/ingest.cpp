// Importing the hook event files.
#include "engine/hook_setup/ingest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>

#include "engine/base/files.h"
#include "engine/sessions/account_folders.h"
#include "engine/sessions/instr_changes.h"
#include "engine/store/db.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

// One import at a time in the process: the periodic one, the one on a hook program's
// notice, hooks_take and the self test.
std::mutex& ingest_mutex() {
  static std::mutex m;
  return m;
}

std::string record_text(const Json& record, std::string_view key) {
  return json_text_member(record, key).value_or("");
}

int64_t record_at_ms(const Json& record) {
  const Json& v = json_member(record, "at_ms");
  if (!v.is_number_integer()) return 0;
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return 0;
  return v.get<int64_t>();
}

struct StateChange {
  std::string state;
  std::string what;
};

std::optional<StateChange> state_of(const std::string& event, const Json& input) {
  const std::string tool = json_text_member(input, "tool_name").value_or("");
  if (event == "Stop") return StateChange{"turn_ended", ""};
  if (event == "SessionStart") return StateChange{"started", ""};
  if (event == "SessionEnd") return StateChange{"ended", ""};
  if (event == "PermissionRequest") return StateChange{"waiting_permission", tool};
  if (event == "Notification") {
    const std::string type = json_text_member(input, "notification_type").value_or("");
    if (type == "permission_prompt") return StateChange{"waiting_permission", ""};
    if (type == "elicitation_dialog") return StateChange{"waiting_answer", ""};
  }
  if (event == "PreToolUse" && (tool == "AskUserQuestion" || tool == "ExitPlanMode")) {
    return StateChange{"waiting_answer", tool};
  }
  return std::nullopt;
}

enum class Outcome { kept, twice, failed };

// Steps 4.4 to 4.10 of one event, under the database lock.
Outcome event_store(Db& db, const Json& record, int64_t account) {
  const std::string id = record_text(record, "id");
  const std::string event = record_text(record, "event");
  const std::string session = record_text(record, "session_id");
  const int64_t at = record_at_ms(record);
  const Json& input = json_member(record, "input");
  std::string tool = json_text_member(input, "tool_name").value_or("");
  if (!json_member(input, "tool_name").is_string()) tool = json_text_member(input, "file_path").value_or("");
  const std::string tool_use_id = json_text_member(input, "tool_use_id").value_or("");

  auto c = db.lock();
  auto found = c->one(
      "SELECT id FROM hook_events WHERE event_id=?1\n"
      "OR (native_id=?2 AND event=?3 AND tool_use_id=?4 AND tool=?5 AND abs(at_ms-?6) <= ?7 AND native_id<>'')\n"
      "LIMIT 1",
      first_int64, id, session, event, tool_use_id, tool, at, kHookTwiceWithinMs);
  if (!found) return Outcome::failed;
  if (*found) return Outcome::twice;
  auto stored = c->run(
      "INSERT INTO hook_events(event_id, at_ms, native_id, event, tool, tool_use_id, cwd, body) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
      id, at, session, event, tool, tool_use_id, record_text(record, "cwd"), json_dump(record));
  if (!stored) return Outcome::failed;

  bool later_failed = false;
  if (event == "StatusLine") {
    auto readings = status_line_limit_readings(json_member(input, "rate_limits"), account, "claude:" + session, at);
    if (!readings.empty() && !limit_reading_save(*c, readings)) later_failed = true;
  }
  if (event == "InstructionsLoaded") {
    if (auto path = json_text_member(input, "file_path")) (void)instr_snapshot_take(*c, *path);
  }
  if (auto change = state_of(event, input); change && !session.empty()) {
    auto put = c->run(
        "INSERT INTO hook_state(native_id, state, since_ms, what) VALUES(?1,?2,?3,?4)\n"
        "ON CONFLICT(native_id) DO UPDATE SET state=excluded.state, since_ms=excluded.since_ms, what=excluded.what\n"
        "WHERE excluded.since_ms >= hook_state.since_ms",
        session, change->state, at, change->what);
    if (!put) later_failed = true;
  }
  return later_failed ? Outcome::failed : Outcome::kept;
}

void set_aside(const fs::path& file) {
  fs::path bad = file;
  bad.replace_extension(".bad");
  std::error_code ec;
  fs::rename(file, bad, ec);
}

}  // namespace

Json hook_ingest_report_json(const HookIngestReport& report) {
  Json j = Json::object();
  j["kept"] = report.kept;
  j["twice"] = report.twice;
  j["unreadable"] = report.unreadable;
  j["sessions"] = report.sessions;
  return j;
}

HookIngestReport hook_events_ingest(const std::string& data_dir, Db& db, int64_t now_ms) {
  std::lock_guard import_lock(ingest_mutex());
  HookIngestReport report;
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(fs::path(data_dir) / "hook-events", ec);
  if (ec) return report;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".json") files.push_back(p);
  }
  if (files.empty()) return report;
  std::sort(files.begin(), files.end());

  for (const fs::path& file : files) {
    auto text = file_bytes_read(file.string());
    auto record = text ? json_parse(*text) : Result<Json>(std::unexpected(Error("unreadable")));
    if (!record || !record->is_object() || record_text(*record, "id").empty() ||
        record_text(*record, "event").empty()) {
      ++report.unreadable;
      set_aside(file);
      continue;
    }
    int64_t account = 0;
    if (record_text(*record, "event") == "StatusLine") {
      account = accounts_folders_list(db, record_text(*record, "transcript_path")).value_or(0);
    }
    Outcome outcome = Outcome::failed;
    try {
      outcome = event_store(db, *record, account);
    } catch (...) {
      outcome = Outcome::failed;
    }
    if (outcome == Outcome::failed) {
      ++report.unreadable;
      set_aside(file);
      continue;
    }
    if (outcome == Outcome::kept) {
      ++report.kept;
      const std::string session = record_text(*record, "session_id");
      if (!session.empty() && std::find(report.sessions.begin(), report.sessions.end(), session) == report.sessions.end()) {
        report.sessions.push_back(session);
      }
    } else {
      ++report.twice;
    }
    fs::remove(file, ec);
  }
  {
    auto c = db.lock();
    (void)c->run("DELETE FROM hook_events WHERE at_ms < ?1", now_ms - kHookEventsKeptMs);
  }
  return report;
}

Result<std::vector<HookEventCount>> hook_events_summary(Db& db) {
  auto c = db.lock();
  return c->rows("SELECT event, max(at_ms), count(*) FROM hook_events GROUP BY event ORDER BY event",
                 [](const Stmt& row) { return HookEventCount{row.text(0), row.int64(1), row.int64(2)}; });
}

std::vector<LimitWindowReading> status_line_limit_readings(const Json& rate_limits, int64_t account_id,
                                                           const std::string& session, int64_t at_ms) {
  std::vector<LimitWindowReading> out;
  if (!rate_limits.is_object()) return out;
  for (const auto& [name, value] : rate_limits.items()) {
    const Json& used = json_member(value, "used_percentage");
    if (!used.is_number()) continue;
    LimitWindowReading r;
    r.provider = "claude";
    r.account_id = account_id;
    r.window = name;
    if (name.size() >= 9 && name.starts_with("five_hour")) r.window_minutes = 300;
    if (name.size() >= 9 && name.starts_with("seven_day")) r.window_minutes = 10080;
    const double bp = std::round(used.get<double>() / 100.0 * 10000.0);
    if (bp <= 0 || std::isnan(bp)) {
      r.used_bp = 0;
    } else if (bp >= 9223372036854775807.0) {
      r.used_bp = std::numeric_limits<int64_t>::max();
    } else {
      r.used_bp = static_cast<int64_t>(bp);
    }
    const Json& resets = json_member(value, "resets_at");
    if (resets.is_number_integer() && !(resets.is_number_unsigned() && resets.get<uint64_t>() > uint64_t(INT64_MAX))) {
      const int64_t s = resets.get<int64_t>();
      if (s <= INT64_MAX / 1000 && s >= INT64_MIN / 1000) r.resets_at_ms = s * 1000;
    }
    r.source = "statusline";
    r.session_id = session;
    r.seen_ms = at_ms;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tv
