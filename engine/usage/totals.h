// Which usage rows a query covers (the usage filter and its SQL condition) and the sums of
// the rows it covers: calls, the six token counts, the money at list prices and the calls
// without a price. Shared by the usage reports, the session usage and the limit windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Conn;
class Stmt;

/// Whether the calls the system made itself with a paid key count.
enum class UsageOrigin { any, not_direct, direct_only };

/// Which usage rows a query covers; each given field adds one condition (`to_ms` exclusive).
struct UsageFilter {
  std::optional<int64_t> project_id, account_id, from_ms, to_ms;
  std::optional<std::string> session_id, provider;
  UsageOrigin origin = UsageOrigin::any;
};

/// " WHERE 1=1" and one " AND column=?N" per given field, with its parameters in order.
struct UsageWhere {
  std::string text = " WHERE 1=1";
  std::vector<std::variant<int64_t, std::string>> params;
};
UsageWhere usage_filter_where(const UsageFilter& filter);

/// Prepares the statement and binds the condition's parameters.
Result<Stmt> usage_where_query(Conn& c, const std::string& sql, const UsageWhere& where);

struct UsageTotals {
  int64_t calls = 0;
  int64_t input_uncached = 0, cache_read = 0, cache_write_5m = 0, cache_write_1h = 0, output = 0, reasoning = 0;
  int64_t cost_micro = 0, unpriced_calls = 0;

  /// Input of every kind and output; reasoning is part of output.
  int64_t tokens() const { return input_uncached + cache_read + cache_write_5m + cache_write_1h + output; }
};

/// The nine sums every usage query selects, in the order of `UsageTotals`; a group without
/// rows sums to zeros.
inline constexpr const char* kUsageSums =
    "count(*), coalesce(sum(input_uncached),0), coalesce(sum(cache_read),0), coalesce(sum(cache_write_5m),0), "
    "coalesce(sum(cache_write_1h),0),\n    coalesce(sum(output),0), coalesce(sum(reasoning),0), "
    "coalesce(sum(cost_micro),0), coalesce(sum(cost_micro IS NULL),0)";
/// The nine sums from the row's columns first .. first+8.
UsageTotals usage_totals_from_row(const Stmt& st, int first);
/// Adds every count of `more`.
void usage_totals_add(UsageTotals& into, const UsageTotals& more);

/// The sums of the rows under the filter (the caller holds the lock).
Result<UsageTotals> usage_sum(Conn& c, const UsageFilter& filter);

/// {calls, tokens{input_uncached, cache_read, cache_write_5m, cache_write_1h, output,
/// reasoning}, cost_micro, unpriced_calls}.
Json usage_totals_to_json(const UsageTotals& totals);

}  // namespace tv
