// The usage screen's read side: the sums of a filter split by way of use (how the program
// was run and who pays), by project, by session and by agent thread, the models with calls
// without a price, the count of log lines set aside, the date of the shipped price list,
// and a range of local days as a range of instants. Reads only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/usage/totals.h"

namespace date {
class time_zone;
}

namespace tv {

class Db;

struct UsageWay {
  std::string provider;
  std::string way;     // "interactive", "stream" or "api"
  std::string pocket;  // "subscription", "program_credit" or "api_key"
  UsageTotals sum;
};

struct UsageProject {
  int64_t project_id = 0;
  std::string name;
  std::string path;
  UsageTotals sum;
};

struct UsageSession {
  std::string session_id;
  std::string provider;
  std::string title;
  int64_t agents = 0;
  UsageTotals sum;
};

struct UsageThread {
  std::string agent_id;
  std::string model;
  std::string iteration;
  UsageTotals sum;
};

/// Who pays for a way of running a program: "api_key" when the program is paid by key or
/// for calls the system made itself ("api"), "program_credit" for program-driven runs
/// ("stream") whose pocket setting says so, else "subscription".
std::string way_pocket(Db& db, std::string_view provider, std::string_view way, bool pays_by_key);

/// Each list ordered by cost, then the token measure, largest first; ties keep the query's
/// order. Fails with the database's error.
Result<std::vector<UsageWay>> usage_by_way(Db& db, const UsageFilter& filter);
Result<std::vector<UsageProject>> usage_by_project(Db& db, const UsageFilter& filter);
Result<std::vector<UsageSession>> usage_by_session(Db& db, const UsageFilter& filter);
/// The main thread's rows first, then the subagents'.
Result<std::vector<UsageThread>> usage_by_thread(Db& db, const UsageFilter& filter);
/// The models with calls without a price and the count of such calls, most first.
Result<std::vector<std::pair<std::string, int64_t>>> usage_unpriced_models(Db& db);
Result<int64_t> usage_quarantined_count(Db& db);
/// The date of the price list shipped with the program; empty when it cannot be read.
std::string prices_shipped_as_of();

/// The title of a session in usage lists: the owner's title, else the program's (each when
/// not blank), else the first line of the first prompt cut to 80 characters.
std::string usage_session_title(std::string_view user, std::string_view native, std::string_view first_prompt);

/// The instants [from_ms, to_ms) of the local days first..last (year-month-day texts) in
/// the zone (null: UTC). Fails with a sentence for a text that is no date or a reversed range.
Result<std::pair<int64_t, int64_t>> usage_day_span(std::string_view first, std::string_view last,
                                                   const date::time_zone* zone);

/// The `usage_overview` answer: totals, projects, unpriced models, set-aside lines, ways,
/// the price list's date, the zone's name and whether the logs are still being read.
Result<Json> usage_overview(Db& db, const UsageFilter& filter, const date::time_zone* zone);

/// Whether the setting `pay.<program>` holds exactly "key".
bool provider_pays_by_key(Db& db, std::string_view program);

Json usage_sessions_to_json(const std::vector<UsageSession>& list);
Json usage_threads_to_json(const std::vector<UsageThread>& list);

}  // namespace tv
