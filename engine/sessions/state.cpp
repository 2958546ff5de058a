// The session state decision; see state.h.
#include "engine/sessions/state.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>

#include "engine/base/json.h"
#include "engine/base/unicode.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 9> kWords = {
    "working", "waiting_answer", "maybe_waiting_permission", "waiting_permission", "finished_unseen",
    "limited", "stopped",        "idle",                     "archived"};

// One value of the open_tools object, in either of its two shapes.
std::optional<OpenTool> open_tool_from(const Json& v) {
  OpenTool t;
  const Json* question = nullptr;
  if (v.is_object()) {
    auto n = v.find("name");
    if (n == v.end() || !n->is_string()) return std::nullopt;
    t.name = n->get<std::string>();
    if (auto q = v.find("question"); q != v.end()) question = &*q;
  } else if (v.is_array()) {
    if (v.empty() || v.size() > 2 || !v[0].is_string()) return std::nullopt;
    t.name = v[0].get<std::string>();
    if (v.size() == 2) question = &v[1];
  } else {
    return std::nullopt;
  }
  if (question && !question->is_null()) t.question = json_dump(*question);
  return t;
}

// The newest kind among the run's events of the listed kinds; nothing when none or on error.
std::optional<std::string> newest_kind(Conn& c, std::string_view sql, int64_t run_id) {
  auto kind = c.one(sql, first_text, run_id);
  return kind ? *kind : std::nullopt;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

bool usage_limit_text_match(std::string_view text) {
  const std::string l = unicode_lower(text);
  auto has = [&l](std::string_view part) { return l.find(part) != std::string::npos; };
  return has("limit") && (has("reached") || has("hit your") || has("usage limit"));
}

std::string_view session_state_word(SessionState s) { return kWords[static_cast<size_t>(s)]; }

Result<OpenTools> session_question_parse(std::string_view text) {
  auto j = json_parse_strict(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return fail("open tool calls are not an object");
  OpenTools out;
  for (auto& [id, v] : j->items()) {
    auto t = open_tool_from(v);
    if (!t) return fail("open tool call ", id, " has no readable name");
    out.emplace(id, std::move(*t));
  }
  return out;
}

TailKind session_tail_kind_parse(std::string_view w) {
  if (w == "user_prompt") return TailKind::user_prompt;
  if (w == "tool_result") return TailKind::tool_result;
  if (w == "assistant_busy") return TailKind::assistant_busy;
  if (w == "assistant_end") return TailKind::assistant_end;
  if (w == "limited") return TailKind::limited;
  return TailKind::none;
}

SessionState session_open_tools_state(int64_t age, const OpenTools& open, TailKind tail, bool archived, bool seen) {
  using S = SessionState;
  if (archived) return S::archived;
  bool ask = false;
  for (auto& [id, t] : open) {
    if (t.name == "PermissionRequest") return S::waiting_permission;
    if (t.name == "ExitPlanMode" || t.name == "AskUserQuestion") ask = true;
  }
  if (ask) return S::waiting_answer;
  if (age < 45 && tail != TailKind::assistant_end && tail != TailKind::limited) return S::working;
  switch (tail) {
    case TailKind::none:
      return S::idle;
    case TailKind::user_prompt:
      return age < 300 ? S::working : S::stopped;
    case TailKind::assistant_end:
      return seen ? S::idle : S::finished_unseen;
    case TailKind::limited:
      return age < 604800 ? S::limited : S::stopped;
    case TailKind::tool_result:
    case TailKind::assistant_busy:
      if (open.empty()) return age < 300 ? S::working : S::stopped;
      if (age < 600) return S::working;
      return age < 86400 ? S::maybe_waiting_permission : S::stopped;
  }
  return S::idle;
}

std::optional<SessionState> run_retry_state(Conn& c, int64_t run_id) {
  auto k = newest_kind(c,
                       "SELECT kind FROM run_events WHERE run_id=?1 AND kind IN ('retry_wait','retry_gave_up',"
                       "'retry_stopped','retry_not','prompt','turn_end','auto_continued') ORDER BY id DESC LIMIT 1",
                       run_id);
  if (k == "retry_wait") return SessionState::working;
  if (k == "retry_gave_up") return SessionState::stopped;
  return std::nullopt;
}

bool run_limit_pending(Conn& c, int64_t run_id) {
  auto k = newest_kind(c,
                       "SELECT kind FROM run_events WHERE run_id=?1 AND kind IN ('limit_hit','auto_continued',"
                       "'prompt','turn_end') ORDER BY id DESC LIMIT 1",
                       run_id);
  return k == "limit_hit";
}

SessionState session_run_status(Conn& c, std::string_view provider, std::string_view native_id, int64_t file_mtime,
                                bool seen, SessionState s) {
  using S = SessionState;
  if (native_id.empty() || s == S::archived) return s;
  struct Newest {
    int64_t run_id;
    std::string state;
    std::optional<std::string> ended_at;
  };
  auto newest = c.one(
      "SELECT id, state, ended_at FROM runs WHERE provider=?1 AND native_id=?2 ORDER BY id DESC LIMIT 1",
      [](const Stmt& row) {
        return Newest{row.int64(0), row.text(1), row.is_null(2) ? std::nullopt : std::optional(row.text(2))};
      },
      provider, native_id);
  if (!newest || !*newest) return s;
  const int64_t run_id = (*newest)->run_id;
  const std::string& state = (*newest)->state;
  const bool open = !(*newest)->ended_at;
  if (!open) {
    const int64_t ended = rfc3339_to_ms(*(*newest)->ended_at).value_or(0);
    bool busy = s == S::working || s == S::waiting_answer || s == S::maybe_waiting_permission ||
                s == S::waiting_permission;
    return busy && file_mtime <= ended + 5000 ? S::stopped : s;
  }
  if (state == "waiting_input") {
    auto k = newest_kind(
        c, "SELECT kind FROM run_events WHERE run_id=?1 AND kind IN ('ask','ask_about') ORDER BY id DESC LIMIT 1",
        run_id);
    return k == "ask_about" ? S::waiting_permission : S::waiting_answer;
  }
  if (state == "ready") {
    if (run_limit_pending(c, run_id)) return S::limited;
    if (auto r = run_retry_state(c, run_id)) return *r;
    if (s == S::working || s == S::maybe_waiting_permission || s == S::waiting_permission || s == S::stopped)
      return seen ? S::idle : S::finished_unseen;
    return s;
  }
  if (state == "starting" || state == "working") return S::working;
  return s;
}

Result<std::optional<FileWriter>> file_writers_list(Conn& c, std::string_view path_key) {
  return c.one(
      "SELECT w.session_id, s.native_id, CASE WHEN s.title_user<>'' THEN s.title_user ELSE s.title_native END, "
      "COALESCE(w.ts, ''), w.tool\n"
      "         FROM file_writes w JOIN sessions s ON s.id=w.session_id WHERE w.path_key=?1 "
      "ORDER BY w.ts DESC, w.id DESC LIMIT 1",
      [](const Stmt& row) { return FileWriter{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4)}; },
      path_key);
}

bool time_text_later(std::string_view a, std::string_view b) {
  auto ma = rfc3339_to_ms(a), mb = rfc3339_to_ms(b);
  if (ma && mb) return *ma > *mb;
  return a > b;
}

std::string instr_seen_get(Conn& c, std::string_view path_key) {
  auto seen = c.one("SELECT value FROM settings WHERE key=?1", first_text,
                    "instr.seen." + std::string(path_key));
  return seen && *seen ? std::move(**seen) : std::string();
}

std::optional<int64_t> rfc3339_to_ms(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t i = 19;
  int64_t frac_ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ms += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset_s = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + se - offset_s;
  return secs * 1000 + frac_ms;
}

}  // namespace tv
