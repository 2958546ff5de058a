// The session scan: the new lines of the agent programs' session logs become rows. Given
// the listed log files and what `sessions` knows of each, it decides per file whether
// anything changed and where reading starts, reads the changed files in parallel with
// their program's reader, stores each result in one transaction, counts what happened and
// records failures as app events. One scan at a time per process (session_scan_lock).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/error.h"
#include "engine/core/context.h"
#include "engine/sessions/log_files.h"
#include "engine/sessions/log_store.h"

namespace tv {

class Db;
class Stmt;

/// What `sessions` knows of one log file.
struct SessionFileState {
  std::string id;
  int64_t file_size = 0;
  int64_t file_mtime = 0;
  int64_t parsed_offset = 0;
  OpenTools open_tools;
  UserCursor codex_user;
};

/// Known states by file key.
using SessionFileStates = std::unordered_map<std::string, SessionFileState>;

/// The one lock that keeps two scans of this process apart.
std::mutex& session_scan_lock();

/// The state of a row selected as "file_key, id, file_size, file_mtime, parsed_offset,
/// open_tools, codex_user"; unreadable open tools and cursors count as none.
SessionFileState session_file_state_from(const Stmt& st);

/// Reads every row's known state ("SELECT file_key, id, ... FROM sessions"). Errors: the
/// database's.
Result<SessionFileStates> session_file_states_read(Db& db);

/// Reads and stores the new and changed files. now_ms gives the clock. Errors (which end the
/// scan; what was stored stays): the first query, a size update, the final seen update.
Result<ScanReport> session_files_scan(Db& db, std::vector<SessionLogFile> files, const SessionFileStates& known,
                                      const std::function<int64_t()>& now_ms);

/// "UPDATE sessions SET file_size=?2, file_mtime=?3 WHERE id=?1".
Result<void> session_file_size_update(Db& db, std::string_view id, int64_t size, int64_t mtime);

/// A failed usage ingestion becomes a `usage_fill_failed` event.
void usage_fill_failed_note(Db& db, const Result<void>& outcome);
/// The subagent fill's ids join `changed` (each once); a failure becomes a
/// `subagents_fill_failed` event.
void subagents_fill_merge(Db& db, std::vector<std::string>& changed, const Result<std::vector<std::string>>& outcome);

/// Follows Codex logs that moved between `sessions` and `archived_sessions`: the session's
/// row takes the new path and key when its old file is gone. Gives the ids it moved.
Result<std::vector<std::string>> codex_archived_move(Db& db, const std::vector<SessionLogFile>& files);

/// Once per database (until the setting "done.codex_thread_kinds" exists): Codex sessions
/// marked automated whose log's first line names no program-driven origin become the
/// person's own; their ids join `changed`. A failure becomes a `codex_kinds_failed` event
/// and leaves the setting absent, so the next scan tries again.
void codex_kinds_repair(Db& db, std::vector<std::string>& changed);

/// Links the subagents of every session folder: Claude Code's subagent transcripts, then the
/// Codex and Grok subagent sessions not linked yet. Gives the parent sessions that changed;
/// the first error ends it.
Result<std::vector<std::string>> subagents_fill(Db& db);

/// The whole scan of the three programs' session folders (the `rescan` command and the
/// first scan): holds session_scan_lock throughout. Errors: those that end the scan.
Result<ScanReport> sessions_scan(Db& db);

}  // namespace tv
