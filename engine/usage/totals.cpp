// Usage filters and sums.
#include "engine/usage/totals.h"

#include <nlohmann/json.hpp>

#include "engine/store/db.h"

namespace tv {
namespace {

void where_add(UsageWhere& w, const char* cond, std::variant<int64_t, std::string> v) {
  w.params.push_back(std::move(v));
  w.text += fmt::format(" AND {}?{}", cond, w.params.size());
}

}  // namespace

UsageWhere usage_filter_where(const UsageFilter& f) {
  UsageWhere w;
  if (f.project_id) where_add(w, "project_id=", *f.project_id);
  if (f.session_id) where_add(w, "session_id=", *f.session_id);
  if (f.provider) where_add(w, "provider=", *f.provider);
  if (f.account_id) where_add(w, "account_id=", *f.account_id);
  if (f.from_ms) where_add(w, "at_ms>=", *f.from_ms);
  if (f.to_ms) where_add(w, "at_ms<", *f.to_ms);
  if (f.origin == UsageOrigin::not_direct) w.text += " AND origin<>'direct'";
  if (f.origin == UsageOrigin::direct_only) w.text += " AND origin='direct'";
  return w;
}

Result<Stmt> usage_where_query(Conn& c, const std::string& sql, const UsageWhere& w) {
  auto st = c.prepare(sql);
  if (!st) return st;
  for (size_t i = 0; i < w.params.size(); ++i)
    std::visit([&](const auto& v) { st->bind(static_cast<int>(i + 1), v); }, w.params[i]);
  return st;
}

UsageTotals usage_totals_from_row(const Stmt& st, int first) {
  UsageTotals t;
  t.calls = st.int64(first);
  t.input_uncached = st.int64(first + 1);
  t.cache_read = st.int64(first + 2);
  t.cache_write_5m = st.int64(first + 3);
  t.cache_write_1h = st.int64(first + 4);
  t.output = st.int64(first + 5);
  t.reasoning = st.int64(first + 6);
  t.cost_micro = st.int64(first + 7);
  t.unpriced_calls = st.int64(first + 8);
  return t;
}

void usage_totals_add(UsageTotals& into, const UsageTotals& more) {
  into.calls += more.calls;
  into.input_uncached += more.input_uncached;
  into.cache_read += more.cache_read;
  into.cache_write_5m += more.cache_write_5m;
  into.cache_write_1h += more.cache_write_1h;
  into.output += more.output;
  into.reasoning += more.reasoning;
  into.cost_micro += more.cost_micro;
  into.unpriced_calls += more.unpriced_calls;
}

Result<UsageTotals> usage_sum(Conn& c, const UsageFilter& filter) {
  const UsageWhere where = usage_filter_where(filter);
  auto st = usage_where_query(c, std::string("SELECT ") + kUsageSums + " FROM usage_rows" + where.text, where);
  if (!st) return std::unexpected(st.error());
  auto totals = st->one([](const Stmt& row) { return usage_totals_from_row(row, 0); });
  if (!totals) return std::unexpected(totals.error());
  return totals->value_or(UsageTotals{});
}

Json usage_totals_to_json(const UsageTotals& t) {
  Json tokens = Json::object();
  tokens["input_uncached"] = t.input_uncached;
  tokens["cache_read"] = t.cache_read;
  tokens["cache_write_5m"] = t.cache_write_5m;
  tokens["cache_write_1h"] = t.cache_write_1h;
  tokens["output"] = t.output;
  tokens["reasoning"] = t.reasoning;
  Json out = Json::object();
  out["calls"] = t.calls;
  out["tokens"] = std::move(tokens);
  out["cost_micro"] = t.cost_micro;
  out["unpriced_calls"] = t.unpriced_calls;
  return out;
}

}  // namespace tv
