// The listings of the agent programs' session logs: Claude Code's session logs in its
// project folders (and the subagent logs beside them), Codex's rollout files in its dated
// folders and archive, and Grok's `updates.jsonl` files. Links are never followed; a folder
// that cannot be read gives nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sessions/homes.h"

namespace tv {

/// One log file offered to the session scan.
struct SessionLogFile {
  std::string path;
  /// The folder that groups the file (Claude Code's project folder name, Grok's working
  /// folder); may be empty.
  std::string label;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  Provider provider = Provider::claude;
};

/// Every `.jsonl` file directly inside each project folder of a Claude Code projects folder.
std::vector<SessionLogFile> claude_session_files_list(const std::string& projects_folder);
/// The rollout files down to five folders below a Codex sessions folder, and those directly
/// in the `archived_sessions` folder beside it.
std::vector<SessionLogFile> codex_session_files_list(const std::string& sessions_folder);
/// The `updates.jsonl` files exactly three levels below a Grok sessions folder.
std::vector<SessionLogFile> grok_session_files_list(const std::string& sessions_folder);

/// Every session log of the three programs in all their session folders: Claude Code's,
/// then Codex's, then Grok's.
std::vector<SessionLogFile> session_log_files_all();

/// The main session logs and subagent logs of a Claude Code projects folder, for usage.
std::vector<UsageLogFile> claude_log_files_list(const std::string& projects_folder);
/// The same over several projects folders, one after the other.
std::vector<UsageLogFile> claude_log_files_of_folders(const std::vector<std::string>& folders);

}  // namespace tv
