// The targeted rescan of the session index: a batch of changed paths (from the session
// files watcher or the duty loop) is brought into `sessions` from each file's stored
// offset, without walking the folders. Paths that are not session logs are ignored; a
// Codex log that moved into `archived_sessions` is followed there; the batch's usage and
// subagents are filled too. Shares the scan lock with the full scan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/core/context.h"
#include "engine/sessions/log_files.h"

namespace tv {

class Db;

/// True when the file name is not ".." and its extension (after the last dot that is not
/// the name's first character) is exactly "jsonl".
bool session_log_name_is(std::string_view path);

/// The session logs among the paths, as the scan reads them: the name's extension is
/// exactly "jsonl"; Claude Code logs lie directly in a project folder; Grok logs are
/// `updates.jsonl` three levels below a root and not of the one-question asks' folder; a
/// missing Codex log is looked for in `archived_sessions`. Paths outside every root, gone
/// or not regular files give nothing.
std::vector<SessionLogFile> session_rescan_candidates(const std::vector<std::string>& paths);

/// Rescans the batch (see the file comment). Errors: the archive move's, the state
/// lookup's and the scan's; usage and subagent failures are recorded as app events.
Result<ScanReport> session_files_rescan(Db& db, const std::vector<std::string>& paths);

/// The report as the interface reads it: the counters, "millis" and "changed_sessions".
Json scan_report_to_json(const ScanReport& report);

}  // namespace tv
