// Agent homes and session folders. See homes.h.
#include "engine/sessions/homes.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "engine/base/text.h"
#include "engine/sessions/codex_rollout.h"
#include "engine/store/project_keys.h"
#include "platform/folders.h"

namespace tv {

namespace {

struct AccountFolders {
  std::mutex lock;
  std::vector<std::string> folders;  // guarded by lock
};

AccountFolders& account_folders_of(Provider p) {
  static std::array<AccountFolders, 3> lists;
  return lists[static_cast<size_t>(p)];
}

std::optional<std::string> agent_home(const char* variable, const char* folder) {
  if (const char* v = std::getenv(variable)) {
    std::string_view s(v);
    // Set and not blank: taken exactly as set, spaces included.
    if (utf8_valid(s) && !text_trim(s).empty()) return std::string(s);
  }
  if (auto home = platform::home_dir()) return *home + "/" + folder;
  return std::nullopt;
}

std::string_view homes_file_name(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view homes_parent(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The components of the path below the root (the root contains it).
std::vector<std::string> homes_components_below(std::string_view root, std::string_view path) {
  std::vector<std::string> out;
  std::string_view rest = path.substr(std::min(path.size(), root.size()));
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) out.push_back(utf8_lossy(part));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> claude_config_dir() { return agent_home("CLAUDE_CONFIG_DIR", ".claude"); }
std::optional<std::string> codex_home_dir() { return agent_home("CODEX_HOME", ".codex"); }
std::optional<std::string> grok_home_dir() { return agent_home("GROK_HOME", ".grok"); }

std::optional<std::string> home_session_folder(Provider p) {
  switch (p) {
    case Provider::claude:
      if (auto h = claude_config_dir()) return *h + "/projects";
      break;
    case Provider::codex:
      if (auto h = codex_home_dir()) return *h + "/sessions";
      break;
    case Provider::grok:
      if (auto h = grok_home_dir()) return *h + "/sessions";
      break;
  }
  return std::nullopt;
}

void account_session_folders_set(Provider p, std::vector<std::string> folders) {
  AccountFolders& a = account_folders_of(p);
  std::lock_guard lock(a.lock);
  a.folders = std::move(folders);
}

std::vector<std::string> account_session_folders_get(Provider p) {
  AccountFolders& a = account_folders_of(p);
  std::lock_guard lock(a.lock);
  return a.folders;
}

std::vector<std::string> folders_distinct_by_key(Provider p, const std::optional<std::string>& first) {
  std::vector<std::string> out;
  std::vector<std::string> keys;
  if (first) {
    out.push_back(*first);
    keys.push_back(project_path_key(*first));
  }
  for (auto& folder : account_session_folders_get(p)) {
    std::string key = project_path_key(folder);
    bool seen = false;
    for (const auto& k : keys) seen = seen || k == key;
    if (seen) continue;
    keys.push_back(std::move(key));
    out.push_back(std::move(folder));
  }
  return out;
}

std::vector<std::string> session_folders(Provider p) { return folders_distinct_by_key(p, home_session_folder(p)); }

bool path_under_any_folder(std::string_view path_key, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    std::string key = project_path_key(folder);
    if (path_key == key) return true;
    if (path_key.size() > key.size() && path_key.starts_with(key) && path_key[key.size()] == '\\') return true;
  }
  return false;
}

std::optional<std::string> folder_containing(const std::vector<std::string>& folders, std::string_view path) {
  const std::string key = project_path_key(path);
  for (const auto& folder : folders) {
    std::string k = project_path_key(folder) + "\\";
    if (key.starts_with(k)) return folder;
  }
  return std::nullopt;
}

std::optional<Provider> log_file_provider(std::string_view path) {
  const std::string key = project_path_key(path);
  for (Provider p : {Provider::claude, Provider::codex, Provider::grok})
    if (path_under_any_folder(key, session_folders(p))) return p;
  return std::nullopt;
}

std::string file_stem_text(std::string_view path) {
  std::string_view name = homes_file_name(path);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return utf8_lossy(name);
}

std::string claude_agent_id_from_file(std::string_view path) {
  std::string stem = file_stem_text(path);
  if (stem.size() >= 6 && stem.starts_with("agent-")) return stem.substr(6);
  return stem;
}

std::optional<LogFileStat> log_file_stat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return LogFileStat{static_cast<uint64_t>(st.st_size), ms > 0 ? ms : 0};
}

std::optional<UsageLogFile> usage_log_file_new(Provider p, const std::string& path, std::string session_id,
                                               std::string agent_id, std::string session_path) {
  auto st = log_file_stat(path);
  if (!st) return std::nullopt;
  return UsageLogFile{path, std::move(session_id), std::move(agent_id), std::move(session_path), st->size, st->mtime_ms, p};
}

bool grok_updates_file_is(std::string_view root, std::string_view path) {
  if (homes_file_name(path) != "updates.jsonl") return false;
  return homes_components_below(root, path).size() == 3;
}

std::optional<UsageLogFile> grok_usage_log_file(const std::string& path) {
  std::string_view parent = homes_parent(path);
  std::string_view name = homes_file_name(parent);
  if (name.empty()) return std::nullopt;
  return usage_log_file_new(Provider::grok, path, utf8_lossy(name), "", path);
}

std::optional<UsageLogFile> usage_file_candidate(const std::string& path) {
  std::string_view name = homes_file_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "jsonl") return std::nullopt;
  auto provider = log_file_provider(path);
  if (!provider) return std::nullopt;
  if (*provider == Provider::codex) {
    // Any depth below a Codex session folder.
    return usage_log_file_new(Provider::codex, path, codex_session_id_from_file(path).value_or(file_stem_text(path)),
                              "", path);
  }
  std::vector<std::string> roots = session_folders(*provider);
  auto root = folder_containing(roots, path);
  if (!root) return std::nullopt;
  if (*provider == Provider::grok) {
    if (!grok_updates_file_is(*root + "/", path)) return std::nullopt;
    return grok_usage_log_file(path);
  }
  auto parts = homes_components_below(*root + "/", path);
  if (parts.size() == 2) return usage_log_file_new(Provider::claude, path, file_stem_text(path), "", path);
  if (parts.size() == 4 && parts[2] == "subagents") {
    return usage_log_file_new(Provider::claude, path, parts[1], claude_agent_id_from_file(path),
                              *root + "/" + parts[0] + "/" + parts[1] + ".jsonl");
  }
  return std::nullopt;
}

}  // namespace tv
