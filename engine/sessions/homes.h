// Where the agent programs keep their data and session logs: each program's home (from its
// environment variable, else a folder in the user's home), the session folders of the extra
// accounts the person registered, which program a log file belongs to, and which log files
// carry usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sessions/records.h"

namespace tv {

/// Claude Code's data folder: $CLAUDE_CONFIG_DIR when set and not blank, else ~/.claude;
/// absent when no home folder is known.
std::optional<std::string> claude_config_dir();
/// Codex's home: $CODEX_HOME when not blank, else ~/.codex.
std::optional<std::string> codex_home_dir();
/// Grok's home: $GROK_HOME when not blank, else ~/.grok.
std::optional<std::string> grok_home_dir();

/// The session folder of a provider's home (`projects` or `sessions` in it); absent without
/// a home.
std::optional<std::string> home_session_folder(Provider p);

/// Replaces the provider's list of extra account session folders (kept for the process).
void account_session_folders_set(Provider p, std::vector<std::string> folders);
/// A copy of the provider's list of extra account session folders.
std::vector<std::string> account_session_folders_get(Provider p);

/// The first folder when given, then each account folder whose path key no folder taken
/// before has.
std::vector<std::string> folders_distinct_by_key(Provider p, const std::optional<std::string>& first);
/// The provider's session folders: its home's first, then its accounts'.
std::vector<std::string> session_folders(Provider p);

/// True when the path key lies inside one of the folders (the folder's key followed by a
/// separator begins it), or is a folder's own key. A sibling whose name merely begins with a
/// session folder's name (`sessions-old`) is not inside.
bool path_under_any_folder(std::string_view path_key, const std::vector<std::string>& folders);
/// The first folder whose key followed by a separator begins the path's key.
std::optional<std::string> folder_containing(const std::vector<std::string>& folders, std::string_view path);
/// The program whose session folders hold the file.
std::optional<Provider> log_file_provider(std::string_view path);

/// The file name up to its last dot ("a.b.jsonl" -> "a.b"; ".x" -> ".x"); empty without a name.
std::string file_stem_text(std::string_view path);
/// A subagent log's id: its stem without a leading "agent-".
std::string claude_agent_id_from_file(std::string_view path);

/// One agent log file to be read for usage.
struct UsageLogFile {
  std::string path;
  std::string session_id;
  std::string agent_id;
  std::string session_path;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  Provider provider = Provider::claude;
};

/// The record of a regular file (not a folder, not a link); none when it cannot be examined.
std::optional<UsageLogFile> usage_log_file_new(Provider p, const std::string& path, std::string session_id,
                                               std::string agent_id, std::string session_path);
/// True when the path is `updates.jsonl` in a session folder in a project folder of the root.
bool grok_updates_file_is(std::string_view root, std::string_view path);
/// The usage record of a Grok session log; none without a parent folder.
std::optional<UsageLogFile> grok_usage_log_file(const std::string& path);
/// The usage record of a changed file when it is an agent log that carries usage.
std::optional<UsageLogFile> usage_file_candidate(const std::string& path);

/// Size and last write time (ms since 1970, 0 before) of a regular file that is not a link.
struct LogFileStat {
  uint64_t size = 0;
  int64_t mtime_ms = 0;
};
std::optional<LogFileStat> log_file_stat(const std::string& path);

}  // namespace tv
