// The usage-limit store and Claude Code's rate-limit reports and usage texts.
#include "engine/usage/limits.h"

#include <cmath>
#include <set>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/sessions/records.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/usage/parse.h"
#include "engine/usage/reset_time.h"
#include "engine/usage/totals.h"

namespace tv {
namespace {

constexpr int64_t kSameResetMs = 119999;
constexpr int64_t kMovedResetMs = 3600000;
constexpr int64_t kJumpBp = 1000;
constexpr int kEventsShown = 400;
constexpr int64_t kSamePeriodMs = 120000;

std::optional<int64_t> window_minutes_of(std::string_view window) {
  if (window.starts_with("five_hour")) return 300;
  if (window.starts_with("seven_day")) return 10080;
  return std::nullopt;
}

// Half away from zero; below zero is 0, past the range the largest value, not a number 0.
int64_t share_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= 0) return 0;
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

std::optional<int64_t> whole_seconds_ms(const Json& v) {
  auto whole = json_whole_int64(v);
  if (!whole) return std::nullopt;
  const int64_t s = *whole;
  if (s > std::numeric_limits<int64_t>::max() / 1000 || s < std::numeric_limits<int64_t>::min() / 1000)
    return std::nullopt;
  return s * 1000;
}

LimitWindowReading claude_reading(int64_t account, std::string_view session, int64_t now, const char* source) {
  LimitWindowReading r;
  r.provider = "claude";
  r.account_id = account;
  r.session_id = session;
  r.source = source;
  r.seen_ms = now;
  return r;
}

// The words of a reset time without the closing parentheses of the line's own parenthesis
// around it ("(resets 3pm (Europe/Berlin))").
std::string_view reset_words(std::string_view words) {
  words = text_trim(words);
  auto count = [&](char ch) { return std::count(words.begin(), words.end(), ch); };
  while (words.ends_with(')') && count(')') > count('(')) words = text_trim(words.substr(0, words.size() - 1));
  return words;
}

}  // namespace

Result<void> limit_event_add(Conn& c, const LimitWindowReading& r, std::string_view kind, const Json& body) {
  auto done = c.run(
      "INSERT INTO limit_events(at_ms, provider, account_id, limit_id, window, kind, body) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)",
      r.seen_ms, r.provider, r.account_id, r.limit_id, r.window, kind, json_dump(body));
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<int> limit_reading_save(Conn& c, const std::vector<LimitWindowReading>& readings) {
  int added = 0;
  for (const auto& r : readings) {
    struct Stored {
      int64_t id, used, last;
      bool has_reset;
      int64_t reset_ms;
      std::string status, old_label;
    };
    auto row = c.one(
        "SELECT id, used_bp, resets_at_ms, status, last_seen_ms, label FROM limit_readings "
        "WHERE provider=?1 AND account_id=?2 AND limit_id=?3 AND window=?4 ORDER BY last_seen_ms DESC, id DESC LIMIT 1",
        [](const Stmt& st) {
          const bool has_reset = !st.is_null(2);
          return Stored{st.int64(0), st.int64(1), st.int64(4), has_reset, has_reset ? st.int64(2) : 0, st.text(3),
                        st.text(5)};
        },
        r.provider, r.account_id, r.limit_id, r.window);
    if (!row) return std::unexpected(row.error());
    std::string label = r.label;
    if (*row) {
      const auto& [id, used, last, has_reset, reset_ms, status, old_label] = **row;
      if (r.seen_ms < last) continue;  // older than what is stored
      const bool same_status = status == r.status || (r.status.empty() && (r.source == "usage" || r.source == "statusline"));
      const bool same_reset = (!has_reset && !r.resets_at_ms) ||
                              (has_reset && r.resets_at_ms && std::llabs(reset_ms - *r.resets_at_ms) <= kSameResetMs);
      if (same_status && used == r.used_bp && same_reset) {
        if (auto u = c.run("UPDATE limit_readings SET last_seen_ms=?2 WHERE id=?1", id, r.seen_ms); !u)
          return std::unexpected(u.error());
        continue;
      }
      if (has_reset && reset_ms > r.seen_ms && r.resets_at_ms) {
        const int64_t d = std::llabs(reset_ms - *r.resets_at_ms);
        if (d > kMovedResetMs) {
          Json body = Json::object();
          body["from_ms"] = reset_ms;
          body["to_ms"] = *r.resets_at_ms;
          if (auto e = limit_event_add(c, r, "reset_moved", body); !e) return std::unexpected(e.error());
        } else if (d <= kSameResetMs && r.used_bp - used > kJumpBp) {
          Json body = Json::object();
          body["from_bp"] = used;
          body["to_bp"] = r.used_bp;
          body["from_ms"] = last;
          body["to_ms"] = r.seen_ms;
          body["seen_by"] = r.session_id;
          body["resets_ms"] = *r.resets_at_ms;
          if (auto e = limit_event_add(c, r, "jump", body); !e) return std::unexpected(e.error());
        }
      }
      if (label.empty() && status.empty()) label = old_label;
    }
    if (auto ins = c.run(
            "INSERT INTO limit_readings(provider, account_id, limit_id, window, label, window_minutes, used_bp, "
            "resets_at_ms, status, source, session_id, first_seen_ms, last_seen_ms) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?12)",
            r.provider, r.account_id, r.limit_id, r.window, label, r.window_minutes, r.used_bp, r.resets_at_ms,
            r.status, r.source, r.session_id, r.seen_ms);
        !ins)
      return std::unexpected(ins.error());
    ++added;
    // Marks above the current share may be told again once the share reaches them.
    if (auto del = c.run(
            "DELETE FROM limit_told WHERE provider=?1 AND account_id=?2 AND limit_id=?3 AND window=?4 AND mark*100>?5",
            r.provider, r.account_id, r.limit_id, r.window, r.used_bp);
        !del)
      return std::unexpected(del.error());
  }
  return added;
}

std::vector<LimitWindowReading> rate_limit_info_readings(const Json& info, int64_t account_id, std::string_view session,
                                                   int64_t now_ms) {
  std::vector<LimitWindowReading> out;
  if (!info.is_object()) return out;
  const std::string status = json_text_member(info, "status").value_or("");
  const std::string type = json_text_member(info, "rateLimitType").value_or("");
  const Json& windows = json_member(info, "unifiedWindows");
  if (windows.is_object()) {
    for (const auto& [name, w] : windows.items()) {
      if (!w.is_object() || !json_member(w, "utilization").is_number()) continue;
      LimitWindowReading r = claude_reading(account_id, session, now_ms, "stream");
      r.window = name;
      r.window_minutes = window_minutes_of(name);
      r.used_bp = share_round(json_member(w, "utilization").get<double>() * 10000.0);
      r.resets_at_ms = whole_seconds_ms(json_member(w, "resetsAt"));
      if (name == type && status != "allowed") r.status = status;
      out.push_back(std::move(r));
    }
  }
  if (!type.empty() && std::none_of(out.begin(), out.end(), [&](const LimitWindowReading& r) { return r.window == type; })) {
    LimitWindowReading* best = nullptr;
    for (auto& r : out)
      if (type.starts_with(r.window) && (!best || r.window.size() >= best->window.size())) best = &r;
    if (best) {
      best->label = type;
      best->status = status;
    } else if (status == "rejected") {
      LimitWindowReading r = claude_reading(account_id, session, now_ms, "stream");
      r.window = type;
      r.window_minutes = window_minutes_of(type);
      r.used_bp = 10000;
      r.status = "rejected";
      r.resets_at_ms = whole_seconds_ms(json_member(info, "resetsAt"));
      out.push_back(std::move(r));
    }
  }
  return out;
}

Result<void> limit_event_record(Db& db, const Json& info, std::optional<int64_t> account_id, std::string_view session,
                                int64_t now_ms) {
  const int64_t account = account_id.value_or(0);
  auto readings = rate_limit_info_readings(info, account, session, now_ms);
  if (!readings.empty()) {
    auto c = db.lock();
    if (auto r = limit_reading_save(*c, readings); !r) return std::unexpected(r.error());
  }
  if (!info.is_object()) return {};
  const Json& overage = json_member(info, "isUsingOverage");
  if (!overage.is_boolean()) return {};
  const std::string key = "limits.overage.claude." + std::to_string(account);
  auto stored = settings_get(db, key);
  if (!stored) return std::unexpected(stored.error());
  const bool before = *stored && **stored == "1";
  const bool now_using = overage.get<bool>();
  if (before == now_using) return {};
  if (auto w = settings_set(db, key, now_using ? "1" : "0"); !w) return w;
  LimitWindowReading at = readings.empty() ? claude_reading(account, session, now_ms, "stream") : readings.front();
  at.window.clear();
  at.seen_ms = now_ms;
  Json body = Json::object();
  body["session"] = session;
  auto c = db.lock();
  return limit_event_add(*c, at, now_using ? "overage_started" : "overage_ended", body);
}

std::vector<LimitWindowReading> codex_rate_limit_readings(const Json& limits, int64_t account_id,
                                                          std::string_view session, int64_t seen_ms) {
  std::vector<LimitWindowReading> out;
  for (const char* key : {"primary", "secondary"}) {
    const Json& w = json_member(limits, key);
    if (!w.is_object() || !json_member(w, "used_percent").is_number()) continue;
    LimitWindowReading r;
    r.provider = "codex";
    r.source = "codex_file";
    r.window = key;
    r.account_id = account_id;
    r.session_id = session;
    r.seen_ms = seen_ms;
    r.limit_id = json_text_member(limits, "limit_id").value_or("");
    r.label = json_text_member(limits, "limit_name").value_or("");
    r.status = json_text_member(limits, "rate_limit_reached_type").value_or("");
    r.used_bp = share_round(json_member(w, "used_percent").get<double>() / 100.0 * 10000.0);
    r.window_minutes = json_whole_int64(json_member(w, "window_minutes"));
    r.resets_at_ms = whole_seconds_ms(json_member(w, "resets_at"));
    out.push_back(std::move(r));
  }
  return out;
}

Result<void> codex_credits_save(Conn& c, const Json& limits, int64_t seen_ms) {
  const Json& credits = json_member(limits, "credits");
  if (!credits.is_object()) return {};
  int64_t stored_ms = 0;
  {
    auto row = c.one("SELECT value FROM settings WHERE key='codex.credits'", first_text);
    if (!row) return std::unexpected(row.error());
    if (*row) {
      if (auto stored = json_parse(**row)) {
        // A time too large for 64 bits counts as none stored.
        stored_ms = json_whole_int64(json_member(*stored, "at_ms")).value_or(0);
      }
    }
  }
  // The setting always holds the newest credits seen, whatever order the files are read in.
  if (seen_ms <= stored_ms) return {};
  Json value = Json::object();
  value["credits"] = credits;
  value["plan"] = json_member(limits, "plan_type");
  value["at_ms"] = seen_ms;
  if (auto w = c.run("INSERT INTO settings(key, value) VALUES('codex.credits', ?1) "
                     "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                     json_dump(value));
      !w)
    return std::unexpected(w.error());
  return {};
}

std::string window_name_from_label(std::string_view label) {
  // Letters and digits of any script stay (bytes of multi-byte characters count as such);
  // everything else separates words.
  std::string lower = unicode_lower(text_trim(label));
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += '_';
    out += word;
    word.clear();
  };
  for (unsigned char ch : lower) {
    if (std::isalnum(ch) || ch >= 0x80)
      word += static_cast<char>(ch);
    else
      flush();
  }
  flush();
  return out;
}

Result<int> limit_text_record(Db& db, std::string_view text, std::optional<int64_t> account_id,
                              std::string_view session, int64_t now_ms) {
  std::vector<LimitWindowReading> readings;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text_trim(line);
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view label = text_trim(line.substr(0, colon)), rest = line.substr(colon + 2);
    const size_t used_at = rest.find("% used");
    if (used_at == std::string_view::npos) continue;
    std::string number(text_trim(rest.substr(0, used_at)));
    char* parse_end = nullptr;
    const double pct = number.empty() ? -1 : std::strtod(number.c_str(), &parse_end);
    if (number.empty() || parse_end != number.c_str() + number.size() || !(pct >= 0 && pct <= 1000)) continue;
    LimitWindowReading r = claude_reading(account_id.value_or(0), session, now_ms, "usage");
    r.used_bp = share_round(pct / 100.0 * 10000.0);
    const std::string lower = ascii_lower(label);
    if (lower.starts_with("current session")) {
      r.window = "five_hour";
    } else if (lower.starts_with("current week")) {
      const size_t open = label.find('('), close = label.rfind(')');
      std::string_view inner =
          open != std::string_view::npos && close != std::string_view::npos && close > open
              ? text_trim(label.substr(open + 1, close - open - 1))
              : std::string_view();
      if (inner.empty() || ascii_lower(inner) == "all models") {
        r.window = "seven_day";
      } else {
        r.window = "seven_day_" + window_name_from_label(inner);
        r.label = inner;
      }
    } else {
      r.window = window_name_from_label(label);
      r.label = label;
    }
    if (std::any_of(readings.begin(), readings.end(), [&](const LimitWindowReading& o) { return o.window == r.window; }))
      continue;  // the first line of a window wins
    r.window_minutes = window_minutes_of(r.window);
    const std::string_view after = rest.substr(used_at + 6);
    if (const size_t at = after.find("resets "); at != std::string_view::npos)
      r.resets_at_ms = reset_text_parse(reset_words(after.substr(at + 7)), now_ms);
    readings.push_back(std::move(r));
  }
  if (readings.empty()) return 0;
  auto current = limits_current(db, now_ms, now_ms - kLimitsLookBackMs);
  if (!current) return std::unexpected(current.error());
  for (auto& r : readings) {
    if (!r.window.starts_with("seven_day_")) continue;
    // A weekly model window keeps the name under which the account's one current weekly
    // model window of the same period is stored, whatever label this text gives it.
    std::set<std::string> names;
    for (const auto& w : *current) {
      if (w.provider != r.provider || w.account_id != r.account_id || !w.live || !w.window.starts_with("seven_day_"))
        continue;
      const bool same_reset = (w.resets_at_ms && r.resets_at_ms && std::llabs(*w.resets_at_ms - *r.resets_at_ms) < kSamePeriodMs) ||
                              (!w.resets_at_ms && !r.resets_at_ms);
      if (same_reset) names.insert(w.window);
    }
    if (names.size() == 1) r.window = *names.begin();
  }
  auto c = db.lock();
  auto saved = limit_reading_save(*c, readings);
  if (!saved) return std::unexpected(saved.error());
  return static_cast<int>(readings.size());
}

namespace {

constexpr double kPaceHoursAtLeast = 1.0 / 6.0;

struct FirstReading {
  int64_t used_bp = 0, first_seen_ms = 0;
};

std::optional<int64_t> int_or_none(const Stmt& st, int col) {
  return st.is_null(col) ? std::nullopt : std::optional<int64_t>(st.int64(col));
}

// The first reading of the window's present period: the row of its key whose reset time
// lies less than two minutes from the window's, first seen earliest.
Result<std::optional<FirstReading>> first_reading_of_period(Conn& c, const LimitWindow& w) {
  return c.one(
      "SELECT used_bp, first_seen_ms FROM limit_readings WHERE provider=?1 AND account_id=?2 AND limit_id=?3 AND "
      "window=?4 AND resets_at_ms IS NOT NULL AND abs(resets_at_ms - ?5) < ?6 ORDER BY first_seen_ms, id LIMIT 1",
      [](const Stmt& row) { return FirstReading{row.int64(0), row.int64(1)}; }, w.provider, w.account_id, w.limit_id,
      w.window, *w.resets_at_ms, kSamePeriodMs);
}

Result<std::optional<int64_t>> told_closed(Conn& c, const LimitWindow& w) {
  auto row = c.one("SELECT max(closed) FROM limit_told WHERE provider=?1 AND account_id=?2 AND limit_id=?3 AND window=?4",
                   [](const Stmt& st) { return int_or_none(st, 0); }, w.provider, w.account_id, w.limit_id, w.window);
  if (!row) return std::unexpected(row.error());
  return row->value_or(std::nullopt);
}

}  // namespace

Result<std::vector<LimitWindow>> limits_current(Db& db, int64_t now_ms, int64_t since_ms) {
  auto c = db.lock();
  auto rows = c->rows(
      "SELECT provider, account_id, limit_id, window, label, window_minutes, used_bp, resets_at_ms, status, source, "
      "last_seen_ms FROM limit_readings r WHERE r.id=(SELECT q.id FROM limit_readings q WHERE q.provider=r.provider "
      "AND q.account_id=r.account_id AND q.limit_id=r.limit_id AND q.window=r.window ORDER BY q.last_seen_ms DESC, "
      "q.id DESC LIMIT 1) AND r.last_seen_ms>=?1 "
      "ORDER BY provider, account_id, limit_id, coalesce(window_minutes, 1000000000), window",
      [&](const Stmt& row) {
        LimitWindow w;
        w.provider = row.text(0);
        w.account_id = row.int64(1);
        w.limit_id = row.text(2);
        w.window = row.text(3);
        w.label = row.text(4);
        w.window_minutes = int_or_none(row, 5);
        w.last_used_bp = row.int64(6);
        w.resets_at_ms = int_or_none(row, 7);
        w.status = row.text(8);
        w.source = row.text(9);
        w.seen_ms = row.int64(10);
        w.live = !w.resets_at_ms || *w.resets_at_ms > now_ms;
        if (w.live) w.used_bp = w.last_used_bp;
        if (w.resets_at_ms && w.window_minutes) w.started_ms = *w.resets_at_ms - *w.window_minutes * 60000;
        return w;
      },
      since_ms);
  if (!rows) return std::unexpected(rows.error());
  std::vector<LimitWindow> out = std::move(*rows);
  for (auto& w : out) {
    auto closed = told_closed(*c, w);
    if (!closed) return std::unexpected(closed.error());
    w.closed = *closed && **closed != 0;
    if (!w.live || !w.resets_at_ms) continue;
    auto first = first_reading_of_period(*c, w);
    if (!first) return std::unexpected(first.error());
    if (!*first || (*first)->used_bp >= w.last_used_bp) continue;
    const double hours = static_cast<double>(w.seen_ms - (*first)->first_seen_ms) / 3600000.0;
    if (hours < kPaceHoursAtLeast) continue;
    const double rate = static_cast<double>(w.last_used_bp - (*first)->used_bp) / hours;
    w.bp_per_hour = share_round(rate);
    w.hours_left = static_cast<double>(std::max<int64_t>(10000 - w.last_used_bp, 0)) / rate;
  }
  return out;
}

Json limit_window_json(const LimitWindow& w) {
  auto opt = [](const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  Json o = Json::object();
  o["provider"] = w.provider;
  o["account_id"] = w.account_id;
  o["limit_id"] = w.limit_id;
  o["window"] = w.window;
  o["label"] = w.label;
  o["window_minutes"] = opt(w.window_minutes);
  o["used_bp"] = opt(w.used_bp);
  o["last_used_bp"] = w.last_used_bp;
  o["resets_at_ms"] = opt(w.resets_at_ms);
  o["started_ms"] = opt(w.started_ms);
  o["status"] = w.status;
  o["source"] = w.source;
  o["seen_ms"] = w.seen_ms;
  o["bp_per_hour"] = opt(w.bp_per_hour);
  o["hours_left"] = w.hours_left ? Json(*w.hours_left) : Json(nullptr);
  o["closed"] = w.closed;
  return o;
}

Result<std::optional<int64_t>> limit_tokens_per_percent(Db& db, const LimitWindow& w) {
  if (!w.live || !w.resets_at_ms || !w.used_bp) return std::optional<int64_t>{};
  auto c = db.lock();
  auto first = first_reading_of_period(*c, w);
  if (!first) return std::unexpected(first.error());
  if (!*first || (*first)->used_bp >= *w.used_bp) return std::optional<int64_t>{};
  UsageFilter f;
  if (provider_parse(w.provider)) f.provider = w.provider;
  f.account_id = w.account_id;
  f.from_ms = (*first)->first_seen_ms;
  f.to_ms = w.seen_ms;
  auto sum = usage_sum(*c, f);
  if (!sum) return std::unexpected(sum.error());
  const __int128 per = static_cast<__int128>(sum->tokens()) * 100 / (*w.used_bp - (*first)->used_bp);
  return std::optional<int64_t>{per > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(per)};
}

bool window_of_interest(const LimitWindow& w) {
  if (w.provider == "codex") return w.limit_id == "codex" || w.limit_id.empty();
  if (w.provider == "claude") return w.window == "five_hour" || w.window == "seven_day";
  return false;
}

Result<std::optional<int64_t>> window_share(Conn& c, const LimitWindow& w, const UsageFilter& f) {
  if (!w.used_bp || !w.started_ms) return std::optional<int64_t>{};
  const int64_t from = f.from_ms ? std::max(*w.started_ms, *f.from_ms) : *w.started_ms;
  const int64_t to = f.to_ms ? std::min(w.seen_ms + 1, *f.to_ms) : w.seen_ms + 1;
  if (from >= to) return std::optional<int64_t>{};
  UsageFilter window;
  window.provider = w.provider;
  window.account_id = w.account_id;
  window.from_ms = *w.started_ms;
  window.to_ms = w.seen_ms + 1;
  window.origin = UsageOrigin::not_direct;
  auto whole = usage_sum(c, window);
  if (!whole) return std::unexpected(whole.error());
  UsageFilter part = window;
  part.from_ms = from;
  part.to_ms = to;
  part.project_id = f.project_id;
  part.session_id = f.session_id;
  auto mine = usage_sum(c, part);
  if (!mine) return std::unexpected(mine.error());
  // Measured in money when the window's usage has a cost, else in tokens.
  const bool money = whole->cost_micro > 0;
  if (!money && whole->tokens() < 1) return std::optional<int64_t>{};
  const __int128 num = static_cast<__int128>(money ? mine->cost_micro : mine->tokens()) * *w.used_bp;
  const __int128 share = num / (money ? whole->cost_micro : whole->tokens());
  return std::optional<int64_t>{share > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(share)};
}

LimitEvent limit_event_from_row(const Stmt& st) {
  LimitEvent e{st.int64(0), st.text(1), st.int64(2), st.text(3), st.text(4), st.text(5), nullptr};
  auto body = json_parse(st.text(6));
  e.body = body ? std::move(*body) : Json(nullptr);
  return e;
}

Result<std::vector<LimitEvent>> limit_events_recent(Db& db) {
  return db.lock()->rows(
      "SELECT at_ms, provider, account_id, limit_id, window, kind, body FROM limit_events ORDER BY id DESC LIMIT ?1",
      limit_event_from_row, kEventsShown);
}

Json limit_events_to_json(const std::vector<LimitEvent>& events) {
  Json out = Json::array();
  for (const auto& e : events) {
    Json o = Json::object();
    o["at_ms"] = e.at_ms;
    o["provider"] = e.provider;
    o["account_id"] = e.account_id;
    o["limit_id"] = e.limit_id;
    o["window"] = e.window;
    o["kind"] = e.kind;
    o["body"] = e.body;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tv
