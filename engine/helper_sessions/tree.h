// The helpers tree of one session, as the interface shows it under the session: the helper
// that opened it, the helper sessions it asked for with their live state, brief and token
// use, its own subagents, its use alone and together with its helpers, and the person's
// helper settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Conn;
class Db;

/// The model calls of a session: how many, their tokens and their cost in millionths of a
/// dollar.
struct UsageSum {
  int64_t calls = 0;
  int64_t tokens = 0;
  int64_t cost_micro = 0;
};

/// {"calls", "tokens", "cost_micro"} in this order.
Json usage_sum_json(const UsageSum& sum);

/// Every usage row of the session key ("program:session id"), its subagents' included. A
/// failing read gives zeros. The caller holds the database lock.
UsageSum session_usage_sum(Conn& conn, std::string_view session_key);

/// The person's title of the session when not empty, else the program's; absent when both
/// are empty, there is no such session, or the read fails. The caller holds the lock.
std::optional<std::string> session_title_get(Conn& conn, std::string_view session_key);

/// The tree of the session id text ("program:session id"; a text without ":" names a
/// Claude Code session for the helper look-ups): {"opened_by", "helpers", "subagents",
/// "usage", "way", "most", "nested"}. Fails only with the database error of a look-up of
/// the helpers, the opening helper or the subagents.
Result<Json> helpers_tree(Db& db, std::string_view session_id, int64_t now_ms);

}  // namespace tv
