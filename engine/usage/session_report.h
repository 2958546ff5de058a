// What one agent session consumed: its usage totals and newest calls, the state of Claude
// Code's prompt cache, what its newest run was asked to run with and how that differs from
// what it runs with, its shares of its account's limit windows and its budget. Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Conn;
class Db;

/// The body of the newest `pays` event of the newest run with the native id; none for an
/// empty id, no such run or event, or a body that is not JSON. Runs under the caller's lock.
Result<std::optional<Json>> session_pays_last(Conn& c, std::string_view native_id);

/// The answer of `session_usage`: null for an unknown session. now_ms is read once by the
/// caller. `money` stays null: no spending budgets are kept yet.
Result<Json> session_usage_report(Db& db, std::string_view session_id, int64_t now_ms);

}  // namespace tv
