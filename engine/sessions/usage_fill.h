// The usage rows of the logs a scan reads. Reading them is usage/'s work, a floor above the
// sessions, so the scans reach it through this slot, which the engine fills when it starts;
// without a fill a scan stores the sessions alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/base/error.h"
#include "engine/sessions/homes.h"

namespace tv {

class Db;

/// Reads the usage of the given log files (`files`), or of those among the paths that are
/// usage logs (`paths`); an empty member does nothing.
struct SessionUsageFill {
  std::function<Result<void>(Db&, std::vector<UsageLogFile>)> files;
  std::function<Result<void>(Db&, const std::vector<std::string>&)> paths;
};

/// Puts the fill in place for every scan of the process; gives the one before.
SessionUsageFill session_usage_fill_set(SessionUsageFill fill);

/// The usage of the files (or of the usage logs among the paths) through the fill in place.
Result<void> session_usage_files_fill(Db& db, std::vector<UsageLogFile> files);
Result<void> session_usage_paths_fill(Db& db, const std::vector<std::string>& paths);

}  // namespace tv
