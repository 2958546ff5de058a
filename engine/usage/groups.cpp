// The usage screen's groups. See groups.h.
#include "engine/usage/groups.h"

#include <algorithm>
#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/sessions/log_store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/usage/ingest.h"
#include "engine/usage/prices.h"

namespace tv {

namespace {

// Costliest first, then most tokens; stable so equal groups keep the query's order.
template <class T>
void usage_groups_order(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
    if (a.sum.cost_micro != b.sum.cost_micro) return a.sum.cost_micro > b.sum.cost_micro;
    return a.sum.tokens() > b.sum.tokens();
  });
}

// Runs the grouped query and maps each row; the filter's clause stands where "{where}" is.
template <class T, class F>
Result<std::vector<T>> usage_groups_read(Db& db, const UsageFilter& filter, std::string sql, F&& map) {
  const UsageWhere where = usage_filter_where(filter);
  const auto at = sql.find("{where}");
  sql.replace(at, 7, where.text);
  auto c = db.lock();
  auto st = usage_where_query(*c, sql, where);
  if (!st) return std::unexpected(st.error());
  return st->template rows<T>(map);
}

bool usage_blank(std::string_view text) { return text_trim(text).empty(); }

Json usage_ways_to_json(const std::vector<UsageWay>& list) {
  Json a = Json::array();
  for (const auto& w : list)
    a.push_back(Json{{"provider", w.provider}, {"way", w.way}, {"pocket", w.pocket}, {"sum", usage_totals_to_json(w.sum)}});
  return a;
}

Json usage_projects_to_json(const std::vector<UsageProject>& list) {
  Json a = Json::array();
  for (const auto& p : list)
    a.push_back(Json{{"project_id", p.project_id}, {"name", p.name}, {"path", p.path}, {"sum", usage_totals_to_json(p.sum)}});
  return a;
}

// The first instant of a local day: midnight, or the first of midnight plus 15, 30 ... 180
// minutes that exists in the zone.
Result<int64_t> usage_local_day_start(date::local_days day, const date::time_zone* zone) {
  using namespace std::chrono;
  if (!zone) return duration_cast<milliseconds>(day.time_since_epoch()).count();
  for (int minutes = 0; minutes <= 180; minutes += 15) {
    const date::local_seconds at = day + std::chrono::minutes(minutes);
    auto info = zone->get_info(at);
    if (info.result == date::local_info::nonexistent) continue;
    // An ambiguous midnight is the earlier of its two instants.
    const auto sys = at - info.first.offset;
    return duration_cast<milliseconds>(sys.time_since_epoch()).count();
  }
  return fail("the day " + date::format("%F", day) + " has no beginning in " + std::string(zone->name()));
}

// Reads year-month-day of digits; the calendar decides whether the day exists.
Result<date::year_month_day> usage_day_read(std::string_view text) {
  const std::string_view t = text_trim(text);
  int parts[3] = {0, 0, 0};
  size_t at = 0;
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) {
    const size_t start = at;
    while (at < t.size() && at - start < 5 && t[at] >= '0' && t[at] <= '9') parts[i] = parts[i] * 10 + (t[at++] - '0');
    ok = at > start && (i == 2 ? at == t.size() : at < t.size() && t[at] == '-');
    ++at;
  }
  const date::year_month_day day{date::year(parts[0]), date::month(static_cast<unsigned>(parts[1])),
                                 date::day(static_cast<unsigned>(parts[2]))};
  if (!ok || !day.ok()) {
    return fail("\"" + std::string(text) + "\" is not a date (year-month-day): the text does not read as one");
  }
  return day;
}

}  // namespace

std::string way_pocket(Db& db, std::string_view provider, std::string_view way, bool pays_by_key) {
  if (pays_by_key || way == "api") return "api_key";
  if (way == "stream") {
    auto pocket = settings_get(db, "pockets." + std::string(provider) + ".stream");
    if (pocket && *pocket && **pocket == "program_credit") return "program_credit";
  }
  return "subscription";
}

std::string usage_session_title(std::string_view user, std::string_view native, std::string_view first_prompt) {
  if (!usage_blank(user)) return std::string(user);
  if (!usage_blank(native)) return std::string(native);
  std::string_view line = first_prompt.substr(0, first_prompt.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return "";
  return utf8_first_chars(line, 80);
}

Result<std::vector<UsageWay>> usage_by_way(Db& db, const UsageFilter& filter) {
  auto rows = usage_groups_read<UsageWay>(
      db, filter,
      std::string("SELECT provider, CASE WHEN origin='direct' THEN '<direct>' ELSE entrypoint END, ") + kUsageSums +
          " FROM usage_rows{where} GROUP BY 1, 2",
      [](const Stmt& st) {
        UsageWay w;
        w.provider = st.text(0);
        const std::string entry = st.text(1);
        w.way = entry == "<direct>" ? "api" : entrypoint_is_sdk(entry) ? "stream" : "interactive";
        w.sum = usage_totals_from_row(st, 2);
        return w;
      });
  if (!rows) return std::unexpected(rows.error());
  std::vector<UsageWay> merged;
  for (auto& w : *rows) {
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const UsageWay& m) { return m.provider == w.provider && m.way == w.way; });
    if (same != merged.end()) {
      usage_totals_add(same->sum, w.sum);
    } else {
      merged.push_back(std::move(w));
    }
  }
  usage_groups_order(merged);
  for (auto& w : merged) w.pocket = way_pocket(db, w.provider, w.way, provider_pays_by_key(db, w.provider));
  return merged;
}

Result<std::vector<UsageProject>> usage_by_project(Db& db, const UsageFilter& filter) {
  auto rows = usage_groups_read<UsageProject>(
      db, filter,
      std::string("SELECT g.*, coalesce(p.name,''), coalesce(p.path,'') FROM (SELECT project_id AS k, ") + kUsageSums +
          " FROM usage_rows{where} GROUP BY 1) g LEFT JOIN projects p ON p.id=g.k",
      [](const Stmt& st) { return UsageProject{st.int64(0), st.text(10), st.text(11), usage_totals_from_row(st, 1)}; });
  if (rows) usage_groups_order(*rows);
  return rows;
}

Result<std::vector<UsageSession>> usage_by_session(Db& db, const UsageFilter& filter) {
  auto rows = usage_groups_read<UsageSession>(
      db, filter,
      std::string("SELECT g.*, coalesce(s.title_user,''), coalesce(s.title_native,''), coalesce(s.first_prompt,'')\n"
                  "         FROM (SELECT session_id AS k, ") +
          kUsageSums +
          ", count(DISTINCT nullif(agent_id,'')) AS agents, min(provider) AS provider FROM usage_rows{where} GROUP BY 1) g\n"
          "         LEFT JOIN sessions s ON s.id=g.k",
      [](const Stmt& st) {
        return UsageSession{st.text(0), st.text(11), usage_session_title(st.text(12), st.text(13), st.text(14)),
                            st.int64(10), usage_totals_from_row(st, 1)};
      });
  if (rows) usage_groups_order(*rows);
  return rows;
}

Result<std::vector<UsageThread>> usage_by_thread(Db& db, const UsageFilter& filter) {
  auto rows = usage_groups_read<UsageThread>(
      db, filter,
      std::string("SELECT agent_id, model, iteration, ") + kUsageSums + " FROM usage_rows{where} GROUP BY 1, 2, 3",
      [](const Stmt& st) { return UsageThread{st.text(0), st.text(1), st.text(2), usage_totals_from_row(st, 3)}; });
  if (!rows) return rows;
  usage_groups_order(*rows);
  std::stable_partition(rows->begin(), rows->end(), [](const UsageThread& t) { return t.agent_id.empty(); });
  return rows;
}

Result<std::vector<std::pair<std::string, int64_t>>> usage_unpriced_models(Db& db) {
  return db.lock()->rows("SELECT model, count(*) FROM usage_rows WHERE cost_micro IS NULL GROUP BY 1 ORDER BY 2 DESC",
                         [](const Stmt& row) { return std::pair(row.text(0), row.int64(1)); });
}

Result<int64_t> usage_quarantined_count(Db& db) {
  auto count = db.lock()->one("SELECT count(*) FROM usage_quarantine", first_int64);
  if (!count) return std::unexpected(count.error());
  return count->value_or(0);
}

std::string prices_shipped_as_of() {
  auto list = prices_json_parse(shipped_prices_text());
  return list ? list->as_of : std::string();
}

Result<std::pair<int64_t, int64_t>> usage_day_span(std::string_view first, std::string_view last,
                                                   const date::time_zone* zone) {
  auto from = usage_day_read(first);
  if (!from) return std::unexpected(from.error());
  auto to = usage_day_read(last);
  if (!to) return std::unexpected(to.error());
  if (date::sys_days(*to) < date::sys_days(*from)) {
    return fail("the first day (" + date::format("%F", *from) + ") is after the last (" + date::format("%F", *to) + ")");
  }
  if (*to == date::year_month_day(date::year::max() / date::December / date::last)) return fail("no day after the last");
  const date::local_days after = date::local_days(*to) + date::days(1);
  auto from_ms = usage_local_day_start(date::local_days(*from), zone);
  if (!from_ms) return std::unexpected(from_ms.error());
  auto to_ms = usage_local_day_start(after, zone);
  if (!to_ms) return std::unexpected(to_ms.error());
  return std::pair<int64_t, int64_t>{*from_ms, *to_ms};
}

Result<Json> usage_overview(Db& db, const UsageFilter& filter, const date::time_zone* zone) {
  Json out = Json::object();
  {
    auto c = db.lock();
    auto total = usage_sum(*c, filter);
    if (!total) return std::unexpected(total.error());
    out["total"] = usage_totals_to_json(*total);
  }
  auto projects = usage_by_project(db, filter);
  if (!projects) return std::unexpected(projects.error());
  out["projects"] = usage_projects_to_json(*projects);
  auto unpriced = usage_unpriced_models(db);
  if (!unpriced) return std::unexpected(unpriced.error());
  Json models = Json::array();
  for (const auto& [model, count] : *unpriced) models.push_back(Json::array({model, count}));
  out["unpriced"] = std::move(models);
  auto quarantined = usage_quarantined_count(db);
  if (!quarantined) return std::unexpected(quarantined.error());
  out["quarantined"] = *quarantined;
  auto ways = usage_by_way(db, filter);
  if (!ways) return std::unexpected(ways.error());
  out["ways"] = usage_ways_to_json(*ways);
  out["prices_as_of"] = prices_shipped_as_of();
  out["zone"] = zone ? std::string(zone->name()) : std::string("UTC");
  out["filling"] = usage_filling();
  return out;
}

Json usage_sessions_to_json(const std::vector<UsageSession>& list) {
  Json a = Json::array();
  for (const auto& s : list)
    a.push_back(Json{{"session_id", s.session_id},
                     {"provider", s.provider},
                     {"title", s.title},
                     {"agents", s.agents},
                     {"sum", usage_totals_to_json(s.sum)}});
  return a;
}

Json usage_threads_to_json(const std::vector<UsageThread>& list) {
  Json a = Json::array();
  for (const auto& t : list)
    a.push_back(Json{{"agent_id", t.agent_id}, {"model", t.model}, {"iteration", t.iteration}, {"sum", usage_totals_to_json(t.sum)}});
  return a;
}

bool provider_pays_by_key(Db& db, std::string_view program) {
  auto v = settings_get(db, "pay." + std::string(program));
  return v && *v && **v == "key";
}

}  // namespace tv
