// Usage ingestion: reads the new bytes of agent log files into `usage_rows`, one row per
// model call whoever read it first, priced with the list price in force at the call's time;
// remembers per file how far it was read (`usage_files`) and sets unreadable lines aside
// (`usage_quarantine`). Then moves rows stored under a provisional session id to the real one.
//
// Locks: the database lock only, taken for the known states, for each batch's transaction
// and for the repair; never while files are read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/error.h"
#include "engine/sessions/homes.h"

namespace tv {

class Db;

struct UsageIngestReport {
  int64_t elapsed_ms = 0;
  int64_t files = 0, files_read = 0, files_failed = 0;
  int64_t rows_added = 0, rows_updated = 0, lines_quarantined = 0;
};

/// Reads every given file that changed since its last read. Errors end the call at the step
/// where they happened; batches committed before stay.
Result<UsageIngestReport> usage_ingest(Db& db, std::vector<UsageLogFile> files);

/// The files among the paths that are agent usage logs, then usage_ingest; all zeros and no
/// database work when none is.
Result<UsageIngestReport> usage_of_files_ingest(Db& db, const std::vector<std::string>& paths);

/// Moves rows stored under a provisional session id to the session's id and fills missing
/// project ids.
Result<void> usage_session_ids_repair(Db& db);

/// Lets the session scans read usage: the files they find through usage_ingest, the paths
/// of a rescan through usage_of_files_ingest. The engine calls it when it starts.
void usage_scan_fill_install();

/// True while an ingestion with 20 or more files to read runs.
bool usage_filling();

}  // namespace tv
