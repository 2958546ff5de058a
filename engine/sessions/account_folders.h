// The session-log folders of the agent accounts the person added: each added account of a
// program has a folder of its own, and sessions run under it keep their logs there. The
// lists are kept per program in the process-wide cache of homes.h, so that the scan, the
// transcript reader and the watcher look in every account's folder without reading the
// accounts table each time; this module fills that cache from the database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Db;
class SessionWatcher;

/// The session-log folders of the program's added accounts, in the order of its accounts:
/// the account's folder joined with `projects` for "claude" and with `sessions` for "codex"
/// and "grok". The program's own home and an account without a folder count for nothing.
/// Errors: those of the account list (another program word, the database's).
Result<std::vector<std::string>> account_session_dirs(Db& db, std::string_view program);

/// Recomputes the three programs' cached lists, claude, codex, grok in turn; a program
/// whose accounts cannot be read gets the empty list and the others are still refreshed.
void agent_caches_refresh(Db& db);

/// What follows a change of the accounts: the caches are read again, then the session
/// watcher (when this process runs one) renews its roots and scans what they now hold.
/// Blocks on the database and the scan: callers run it on a thread of its own.
void accounts_changed_follow(Db& db, SessionWatcher* watcher);

/// The account whose folder holds the file (accounts by ascending id, the first whose
/// folder contains it); 0 when none does; the database's error.
Result<int64_t> accounts_folders_list(Db& db, std::string_view file_path);

}  // namespace tv
