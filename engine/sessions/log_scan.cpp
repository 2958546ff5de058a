// The session scan. See log_scan.h.
#include "engine/sessions/log_scan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "engine/base/clock.h"
#include "engine/base/files.h"
#include "engine/base/json.h"
#include "engine/base/parallel.h"
#include "engine/base/text.h"
#include "engine/sessions/claude_transcript.h"
#include "engine/sessions/codex_rollout.h"
#include "engine/sessions/grok_files.h"
#include "engine/sessions/log_files.h"
#include "engine/sessions/log_store.h"
#include "engine/sessions/subagents.h"
#include "engine/sessions/usage_fill.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

constexpr size_t kScanChunk = 48;
constexpr int64_t kDayMs = 86400000;

void scan_event(Db& db, const char* kind, const std::string& file, const Error& error) {
  Json body = Json::object();
  body["file"] = file;
  body["error"] = error.display();
  app_event_add(db, kind, body);
}

void scan_error_event(Db& db, const char* kind, const Error& error) {
  Json body = Json::object();
  body["error"] = error.display();
  app_event_add(db, kind, body);
}

// Codex's names of its threads, from session_index.jsonl beside each sessions folder.
std::map<std::string, std::string> scan_codex_thread_names() {
  std::map<std::string, std::string> names;
  for (const auto& folder : session_folders(Provider::codex)) {
    fs::path parent = fs::path(folder).parent_path();
    if (parent.empty()) continue;
    auto text = text_file_read((parent / "session_index.jsonl").string());
    if (!text || !*text) continue;
    std::string_view rest = **text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      auto j = json_parse(piece);
      if (!j || !j->is_object()) continue;
      const Json& id = json_member(*j, "id");
      const Json& name = json_member(*j, "thread_name");
      if (id.is_string() && name.is_string() && !text_trim(name.get<std::string>()).empty())
        names[id.get<std::string>()] = name.get<std::string>();
    }
  }
  return names;
}

Result<ParsedSessionLog> scan_read(const SessionLogJob& job) {
  switch (job.file.provider) {
    case Provider::claude: return claude_session_log_read(job.file.path, job.offset, job.open_tools);
    case Provider::codex: return codex_file_parse(job.file.path, job.offset, job.open_tools, job.cursor);
    case Provider::grok: return grok_session_log_read(job.file.path, job.offset, job.open_tools);
  }
  return fail("no reader for ", job.file.path);
}

// Reads the jobs in parallel; results keep the jobs' order.
std::vector<Result<ParsedSessionLog>> scan_read_chunk(const std::vector<SessionLogJob>& jobs, size_t from, size_t count) {
  return parallel_answers<Result<ParsedSessionLog>>(
      count, fail_text("not read"), [&](size_t i) { return scan_read(jobs[from + i]); },
      [&](size_t i, const char* what) -> Result<ParsedSessionLog> {
        return fail("cannot read ", jobs[from + i].file.path, ": ", what);
      });
}

void scan_changed_add(std::vector<std::string>& changed, const std::string& id) {
  if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
}

}  // namespace

std::mutex& session_scan_lock() {
  static std::mutex lock;
  return lock;
}

SessionFileState session_file_state_from(const Stmt& st) {
  SessionFileState s;
  s.id = st.text(1);
  s.file_size = st.int64(2);
  s.file_mtime = st.int64(3);
  s.parsed_offset = st.int64(4);
  s.open_tools = session_question_parse(st.text(5)).value_or(OpenTools{});
  s.codex_user = user_cursor_parse(st.text(6));
  return s;
}

Result<SessionFileStates> session_file_states_read(Db& db) {
  SessionFileStates out;
  auto c = db.lock();
  auto read = c->each("SELECT file_key, id, file_size, file_mtime, parsed_offset, open_tools, codex_user FROM sessions",
                       [&](const Stmt& row) { out.emplace(row.text(0), session_file_state_from(row)); });
  if (!read) return std::unexpected(read.error());
  return out;
}

Result<void> session_file_size_update(Db& db, std::string_view id, int64_t size, int64_t mtime) {
  auto c = db.lock();
  auto r = c->run("UPDATE sessions SET file_size=?2, file_mtime=?3 WHERE id=?1", id, size, mtime);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<ScanReport> session_files_scan(Db& db, std::vector<SessionLogFile> files, const SessionFileStates& known,
                                      const std::function<int64_t()>& now_ms) {
  const auto started = std::chrono::steady_clock::now();
  ScanReport report;
  bool first_scan = false;
  {
    auto c = db.lock();
    auto empty = c->one("SELECT count(*) = 0 FROM sessions", first_int64);
    if (!empty) return std::unexpected(empty.error());
    first_scan = empty->value_or(0) != 0;
  }
  std::map<std::string, std::string> thread_names;
  if (std::any_of(files.begin(), files.end(), [](const auto& f) { return f.provider == Provider::codex; }))
    thread_names = scan_codex_thread_names();

  std::vector<SessionLogJob> jobs;
  std::set<std::string> keys;
  for (auto& file : files) {
    std::string key = project_path_key(file.path);
    if (!keys.insert(key).second) continue;
    ++report.files_seen;
    SessionLogJob job;
    job.file = std::move(file);
    auto it = known.find(key);
    if (it != known.end()) {
      const SessionFileState& s = it->second;
      const auto size = static_cast<int64_t>(job.file.size);
      if (size == s.file_size && s.file_mtime >= job.file.mtime_ms) {
        ++report.files_unchanged;
        continue;
      }
      if (s.parsed_offset != 0 && size >= s.parsed_offset) {
        if (size == s.parsed_offset) {
          if (auto r = session_file_size_update(db, s.id, size, std::max(job.file.mtime_ms, s.file_mtime)); !r)
            return std::unexpected(r.error());
          ++report.files_unchanged;
          scan_changed_add(report.changed_sessions, s.id);
          continue;
        }
        job.offset = static_cast<uint64_t>(s.parsed_offset);
        job.open_tools = s.open_tools;
        job.cursor = s.codex_user;
        job.fresh = false;
        job.file.mtime_ms = std::max(job.file.mtime_ms, s.file_mtime);
      }
      size_t colon = s.id.find(':');
      if (colon != std::string::npos) job.known_native_id = s.id.substr(colon + 1);
    }
    jobs.push_back(std::move(job));
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.file.mtime_ms > b.file.mtime_ms; });

  for (size_t from = 0; from < jobs.size(); from += kScanChunk) {
    const size_t count = std::min(kScanChunk, jobs.size() - from);
    auto results = scan_read_chunk(jobs, from, count);
    for (size_t i = 0; i < count; ++i) {
      SessionLogJob& job = jobs[from + i];
      auto& result = results[i];
      if (!result) {
        ++report.files_failed;
        scan_event(db, "scan_read_failed", job.file.path, result.error());
        continue;
      }
      report.bad_lines += result->bad_lines;
      std::optional<std::string> thread;
      if (!thread_names.empty()) {
        std::string native = result->native_id.value_or(job.known_native_id.value_or(""));
        if (auto t = thread_names.find(native); t != thread_names.end()) thread = t->second;
      }
      const int64_t now = now_ms();
      if (result->last_activity) {
        int64_t t = rfc3339_to_ms(*result->last_activity).value_or(0);
        job.file.mtime_ms = std::max(job.file.mtime_ms, std::min(t, now));
      }
      // A file cut below its offset since it was listed was read from its start: rebuild.
      const bool fresh = job.fresh || result->restarted;
      auto stored = session_rows_store(db, job, std::move(*result), fresh, thread, now);
      if (!stored) {
        ++report.files_failed;
        scan_event(db, "scan_store_failed", job.file.path, stored.error());
        continue;
      }
      ++report.files_parsed;
      report.messages_added += stored->messages_added;
      scan_changed_add(report.changed_sessions, stored->id);
    }
  }
  if (first_scan && report.files_parsed > 0) {
    auto c = db.lock();
    if (auto r = c->run("UPDATE sessions SET seen_mtime=file_mtime WHERE seen_mtime=0 AND file_mtime < ?1", now_ms() - kDayMs);
        !r)
      return std::unexpected(r.error());
  }
  report.millis = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return report;
}

void usage_fill_failed_note(Db& db, const Result<void>& outcome) {
  if (!outcome) scan_error_event(db, "usage_fill_failed", outcome.error());
}

void subagents_fill_merge(Db& db, std::vector<std::string>& changed, const Result<std::vector<std::string>>& outcome) {
  if (!outcome) {
    scan_error_event(db, "subagents_fill_failed", outcome.error());
    return;
  }
  for (const auto& id : *outcome) scan_changed_add(changed, id);
}

Result<std::vector<std::string>> codex_archived_move(Db& db, const std::vector<SessionLogFile>& files) {
  std::vector<std::string> moved;
  auto in_archive = [](const std::string& p) { return fs::path(p).parent_path().filename() == "archived_sessions"; };
  for (const auto& f : files) {
    if (f.provider != Provider::codex) continue;
    auto native = codex_session_id_from_file(f.path);
    if (!native) continue;
    const std::string key = project_path_key(f.path);
    const std::string id = "codex:" + *native;
    std::string old_path;
    {
      auto c = db.lock();
      auto known = c->one("SELECT count(*) > 0 FROM sessions WHERE file_key=?1", first_int64, key);
      if (!known) return std::unexpected(known.error());
      if (known->value_or(0) != 0) continue;
      auto stored = c->one("SELECT file_path FROM sessions WHERE id=?1", first_text, id);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored) continue;
      old_path = std::move(**stored);
    }
    // The stored file is still there: the new one is another copy that stays apart.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(old_path, ec))) continue;
    const bool was = in_archive(old_path), now = in_archive(f.path);
    auto c = db.lock();
    auto r = c->run(
        "UPDATE sessions SET file_path=?2, file_key=?3, archived=CASE WHEN ?4 THEN ?5 ELSE archived END WHERE id=?1", id,
        f.path, key, was != now, now);
    if (!r) return std::unexpected(r.error());
    moved.push_back(id);
  }
  return moved;
}

void codex_kinds_repair(Db& db, std::vector<std::string>& changed) {
  constexpr std::string_view kDone = "done.codex_thread_kinds";
  auto fail_note = [&](const Error& e) { scan_error_event(db, "codex_kinds_failed", e); };
  auto done = settings_get(db, kDone);
  if (!done) return fail_note(done.error());
  if (*done) return;
  // The note is written after the database lock is given back: it takes the lock itself.
  std::vector<std::pair<std::string, std::string>> rows;
  auto listed = [&]() -> Result<void> {
    return db.lock()->each("SELECT id, file_path FROM sessions WHERE provider='codex' AND automated=1",
                           [&](const Stmt& row) { rows.emplace_back(row.text(0), row.text(1)); });
  }();
  if (!listed) return fail_note(listed.error());
  std::vector<std::string> noted;
  for (const auto& [id, path] : rows) {
    auto payload = codex_session_meta_read(path);
    if (!payload) continue;
    const std::string kind = codex_session_origin(*payload).value_or("");
    if (entrypoint_is_sdk(kind)) continue;
    auto r = db.lock()->run(
        "UPDATE sessions SET automated=0, entrypoint=CASE WHEN entrypoint='codex_subagent' THEN ?2 ELSE entrypoint END "
        "WHERE id=?1",
        id, kind);
    if (!r) return fail_note(r.error());
    noted.push_back(id);
  }
  if (auto r = settings_set(db, kDone, "1"); !r) return fail_note(r.error());
  for (const auto& id : noted) scan_changed_add(changed, id);
}

Result<std::vector<std::string>> subagents_fill(Db& db) {
  std::vector<std::string> names;
  for (const auto& folder : session_folders(Provider::claude)) {
    for (const auto& item : claude_log_files_list(folder)) {
      if (item.agent_id.empty()) continue;
      auto changed = claude_subagent_store(db, item);
      if (!changed) return std::unexpected(changed.error());
      if (*changed) scan_changed_add(names, "claude:" + item.session_id);
    }
  }
  struct Child {
    Provider provider;
    std::string native_id, file_path;
  };
  std::vector<Child> children;
  {
    auto read = db.lock()->each(
        "SELECT provider, native_id, file_path FROM sessions\n"
        "          WHERE entrypoint IN ('codex_subagent', 'grok_subagent') AND id NOT IN (SELECT child_session FROM "
        "subagents WHERE child_session <> '')",
        [&](const Stmt& row) {
          if (auto p = provider_parse(row.text(0))) children.push_back({*p, row.text(1), row.text(2)});
        });
    if (!read) return std::unexpected(read.error());
  }
  for (const auto& child : children) {
    auto parent = subagent_session_link(db, child.provider, child.native_id, child.file_path);
    if (!parent) return std::unexpected(parent.error());
    if (*parent) scan_changed_add(names, **parent);
  }
  return names;
}

// Usage of every log in the session folders: Claude Code's main and subagent logs, and the
// Codex and Grok logs the scan found.
Result<void> usage_scan_ingest(Db& db, const std::vector<SessionLogFile>& found) {
  std::vector<UsageLogFile> files = claude_log_files_of_folders(session_folders(Provider::claude));
  for (const auto& f : found) {
    std::optional<UsageLogFile> u;
    if (f.provider == Provider::codex)
      u = usage_log_file_new(Provider::codex, f.path, codex_session_id_from_file(f.path).value_or(file_stem_text(f.path)),
                             "", f.path);
    else if (f.provider == Provider::grok)
      u = grok_usage_log_file(f.path);
    if (u) files.push_back(std::move(*u));
  }
  return session_usage_files_fill(db, std::move(files));
}

Result<ScanReport> sessions_scan(Db& db) {
  std::lock_guard lock(session_scan_lock());
  std::vector<SessionLogFile> files = session_log_files_all();
  auto moved = codex_archived_move(db, files);
  if (!moved) return std::unexpected(moved.error());
  auto known = session_file_states_read(db);
  if (!known) return std::unexpected(known.error());
  std::vector<SessionLogFile> others;
  for (const auto& f : files)
    if (f.provider != Provider::claude) others.push_back(f);
  auto report = session_files_scan(db, std::move(files), *known, [] { return now_ms(); });
  if (!report) return std::unexpected(report.error());
  for (const auto& id : *moved) scan_changed_add(report->changed_sessions, id);
  codex_kinds_repair(db, report->changed_sessions);
  usage_fill_failed_note(db, usage_scan_ingest(db, others));
  subagents_fill_merge(db, report->changed_sessions, subagents_fill(db));
  return report;
}

}  // namespace tv
