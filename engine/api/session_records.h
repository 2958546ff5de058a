// The session records the interface's lists show: each session's stored and derived facts
// with what needs a look across tables: the account whose folder holds its file, what pays
// for it and where that is known from, whether Claude Code's prompt cache is still warm,
// and the helpers tree (helpers started, the session that started a helper, subagents).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Db;
struct Session;

/// A warm prompt cache: the last model call and how long a cache written then lives.
struct CacheWarm {
  int64_t called_ms = 0;
  int64_t keeps_ms = 0;
};

/// The sessions whose prompt cache is warm at now_ms, by session id: those with a main
/// call in the last hour whose newest cache write still lives (one hour for a one-hour
/// write, five minutes otherwise). Fails with the database's error.
Result<std::map<std::string, CacheWarm>> cache_states(Db& db, int64_t now_ms);

/// The records of the sessions in order, as JSON objects. Fails with the first failing
/// read's error; nothing partial.
Result<Json> session_records(Db& db, const std::vector<Session>& sessions, int64_t now_ms);

}  // namespace tv
