// The targeted rescan. See rescan.h.
#include "engine/sessions/rescan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/sessions/codex_rollout.h"
#include "engine/sessions/grok_files.h"
#include "engine/sessions/homes.h"
#include "engine/sessions/log_scan.h"
#include "engine/sessions/subagents.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"
#include "engine/sessions/usage_fill.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

// The one-question asks run in a scratch folder of this name; their sessions stay out.
constexpr std::string_view kRescanAskFolder = "tollivane-asks";

std::string_view rescan_file_name(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool session_log_name_is(std::string_view path) {
  std::string_view name = rescan_file_name(path);
  if (name.empty() || name == "..") return false;
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "jsonl";
}

namespace {

size_t rescan_depth_below(const std::string& root, const std::string& path) {
  fs::path rel = fs::path(path).lexically_relative(fs::path(root));
  size_t n = 0;
  for (const auto& part : rel) {
    if (part == "..") return 0;
    if (!part.empty() && part != ".") ++n;
  }
  return n;
}

bool rescan_ask_folder(std::string cwd) {
  while (!cwd.empty() && (cwd.back() == '/' || cwd.back() == '\\')) cwd.pop_back();
  size_t cut = cwd.find_last_of("/\\");
  return std::string_view(cwd).substr(cut == std::string::npos ? 0 : cut + 1) == kRescanAskFolder;
}

std::optional<SessionLogFile> rescan_stat(const std::string& path, std::string label, Provider provider) {
  auto st = log_file_stat(path);
  if (!st) return std::nullopt;
  return SessionLogFile{path, std::move(label), st->size, st->mtime_ms, provider};
}

// A Codex log gone from its day folder (sessions/Y/M/D/file) may now be archived.
std::optional<SessionLogFile> rescan_codex_archived(const std::string& path) {
  fs::path p(path);
  fs::path sessions = p.parent_path().parent_path().parent_path().parent_path();
  if (sessions.filename() != "sessions") return std::nullopt;
  return rescan_stat((sessions.parent_path() / "archived_sessions" / p.filename()).string(), "", Provider::codex);
}

std::optional<SessionLogFile> rescan_candidate(const std::string& path) {
  if (!session_log_name_is(path)) return std::nullopt;
  auto provider = log_file_provider(path);
  if (!provider) return std::nullopt;
  switch (*provider) {
    case Provider::grok: {
      auto root = folder_containing(session_folders(Provider::grok), path);
      if (!root || !grok_updates_file_is(*root + "/", path)) return std::nullopt;
      std::string cwd = grok_session_cwd(path);
      if (rescan_ask_folder(cwd)) return std::nullopt;
      return rescan_stat(path, std::move(cwd), Provider::grok);
    }
    case Provider::claude: {
      auto root = folder_containing(session_folders(Provider::claude), path);
      if (!root || rescan_depth_below(*root, path) != 2) return std::nullopt;
      return rescan_stat(path, utf8_lossy(fs::path(path).parent_path().filename().string()), Provider::claude);
    }
    case Provider::codex:
      if (auto found = rescan_stat(path, "", Provider::codex)) return found;
      {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
      }
      return rescan_codex_archived(path);
  }
  return std::nullopt;
}

// The known state of each candidate, looked up by its key under one holding of the lock.
Result<SessionFileStates> rescan_states_read(Db& db, const std::vector<SessionLogFile>& files) {
  SessionFileStates out;
  auto c = db.lock();
  auto st = c->prepare(
      "SELECT file_key, id, file_size, file_mtime, parsed_offset, open_tools, codex_user FROM sessions WHERE "
      "file_key=?1");
  if (!st) return std::unexpected(st.error());
  for (const auto& f : files) {
    st->reset();
    st->bind(1, project_path_key(f.path));
    auto row = st->one([&](const Stmt& r) { return out.emplace(r.text(0), session_file_state_from(r)).second; });
    if (!row) return std::unexpected(row.error());
  }
  return out;
}

// A Codex or Grok subagent session not linked yet is linked; gives its parent's id.
Result<std::optional<std::string>> rescan_session_link(Db& db, const UsageLogFile& file) {
  const char* word = file.provider == Provider::codex ? "codex" : "grok";
  std::string entrypoint;
  std::string native;
  {
    auto found = db.lock()->one("SELECT entrypoint, native_id FROM sessions WHERE file_key=?1",
                                [](const Stmt& row) { return std::pair(row.text(0), row.text(1)); },
                                project_path_key(file.path));
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::string>();
    std::tie(entrypoint, native) = std::move(**found);
  }
  if (entrypoint.size() <= 8 || !entrypoint.ends_with("_subagent")) return std::optional<std::string>();
  const std::string child = std::string(word) + ":" + native;
  {
    auto linked = db.lock()->one("SELECT count(*) FROM subagents WHERE child_session=?1", first_int64, child);
    if (!linked) return std::unexpected(linked.error());
    if (linked->value_or(0) >= 1) return std::optional<std::string>();
  }
  return subagent_session_link(db, file.provider, native, file.path);
}

Result<std::vector<std::string>> rescan_subagents(Db& db, const std::vector<std::string>& paths) {
  std::vector<std::string> parents;
  for (const auto& path : paths) {
    auto file = usage_file_candidate(path);
    if (!file) continue;
    if (file->provider == Provider::claude) {
      if (file->agent_id.empty()) continue;
      auto changed = claude_subagent_store(db, *file);
      if (!changed) return std::unexpected(changed.error());
      if (*changed) parents.push_back("claude:" + file->session_id);
      continue;
    }
    auto parent = rescan_session_link(db, *file);
    if (!parent) return std::unexpected(parent.error());
    if (*parent) parents.push_back(**parent);
  }
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  return parents;
}

}  // namespace

std::vector<SessionLogFile> session_rescan_candidates(const std::vector<std::string>& paths) {
  std::vector<SessionLogFile> out;
  for (const auto& path : paths)
    if (auto c = rescan_candidate(path)) out.push_back(std::move(*c));
  return out;
}

Result<ScanReport> session_files_rescan(Db& db, const std::vector<std::string>& paths) {
  std::vector<SessionLogFile> files = session_rescan_candidates(paths);
  std::lock_guard lock(session_scan_lock());
  auto moved = codex_archived_move(db, files);
  if (!moved) return std::unexpected(moved.error());
  auto known = rescan_states_read(db, files);
  if (!known) return std::unexpected(known.error());
  auto report = session_files_scan(db, std::move(files), *known, [] { return now_ms(); });
  if (!report) return std::unexpected(report.error());
  usage_fill_failed_note(db, session_usage_paths_fill(db, paths));
  subagents_fill_merge(db, report->changed_sessions, rescan_subagents(db, paths));
  for (const auto& id : *moved)
    if (std::find(report->changed_sessions.begin(), report->changed_sessions.end(), id) ==
        report->changed_sessions.end())
      report->changed_sessions.push_back(id);
  return report;
}

Json scan_report_to_json(const ScanReport& report) {
  Json changed = Json::array();
  for (const auto& id : report.changed_sessions) changed.push_back(id);
  Json out = Json::object();
  out["files_seen"] = report.files_seen;
  out["files_parsed"] = report.files_parsed;
  out["files_unchanged"] = report.files_unchanged;
  out["files_failed"] = report.files_failed;
  out["messages_added"] = report.messages_added;
  out["bad_lines"] = report.bad_lines;
  out["millis"] = report.millis;
  out["changed_sessions"] = std::move(changed);
  return out;
}

}  // namespace tv
