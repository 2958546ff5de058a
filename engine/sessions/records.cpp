// Session records; see records.h.
#include "engine/sessions/records.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/sessions/live.h"
#include "engine/sessions/names.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

// The byte length of the UTF-8 sequence that starts with b (1 for a stray byte).
size_t seq_len(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

std::optional<std::string> program_run_name(Conn& c, const std::string& id) {
  auto name = c.one("SELECT name FROM program_runs WHERE session_id=?1", first_text, id);
  if (!name || !*name || text_trim(**name).empty()) return std::nullopt;
  return std::move(**name);
}

// True when the system made this name for one of the session's runs; a failing check is false.
bool session_name_made_check(Conn& c, const SessionRow& r, std::string_view trimmed) {
  if (r.native_id.empty()) return false;
  auto made = c.one(
      "SELECT EXISTS(SELECT 1 FROM runs WHERE provider=?1 AND native_id=?2 AND name_made=1 AND name=?3)",
      [](const Stmt& row) { return row.int64(0) != 0; }, r.provider, r.native_id, trimmed);
  return made && made->value_or(false);
}

}  // namespace

std::optional<Provider> provider_parse(std::string_view w) {
  if (w == "claude") return Provider::claude;
  if (w == "codex") return Provider::codex;
  if (w == "grok") return Provider::grok;
  return std::nullopt;
}

std::string_view provider_word(Provider p) {
  switch (p) {
    case Provider::codex:
      return "codex";
    case Provider::grok:
      return "grok";
    case Provider::claude:
      break;
  }
  return "claude";
}

std::string text_cut_chars(std::string_view text, size_t n) {
  size_t at = 0, count = 0;
  while (at < text.size() && count < n) {
    at += std::min(seq_len(static_cast<unsigned char>(text[at])), text.size() - at);
    ++count;
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "\u2026";
}

const char* const kSessionColumns =
    "id, provider, native_id, title_user, title_native, first_prompt, tail, open_tools, file_mtime, seen_mtime, "
    "archived, automated, project_id, file_path, last_prompt, last_text, entrypoint, model, started_at, "
    "last_activity, msg_count, file_size, bad_lines, context_tokens, effort, pinned";

SessionRow session_row_from(const Stmt& st) {
  SessionRow r;
  r.id = st.text(0);
  r.provider = st.text(1);
  r.native_id = st.text(2);
  r.title_user = st.text(3);
  r.title_native = st.text(4);
  r.first_prompt = st.text(5);
  r.tail = st.text(6);
  r.open_tools = st.text(7);
  r.file_mtime = st.int64(8);
  r.seen_mtime = st.int64(9);
  r.archived = st.int64(10) != 0;
  r.automated = st.int64(11) != 0;
  r.project_id = st.int64(12);
  r.file_path = st.text(13);
  r.last_prompt = st.text(14);
  r.last_text = st.text(15);
  r.entrypoint = st.text(16);
  r.model = st.text(17);
  if (!st.is_null(18)) r.started_at = st.text(18);
  if (!st.is_null(19)) r.last_activity = st.text(19);
  r.msg_count = st.int64(20);
  r.file_size = st.int64(21);
  r.bad_lines = st.int64(22);
  r.context_tokens = st.int64(23);
  r.effort = st.text(24);
  r.pinned = st.int64(25) != 0;
  return r;
}

Result<std::optional<SessionRow>> session_row_read(Conn& c, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM sessions WHERE id=?1", kSessionColumns);
  return c.one(sql, session_row_from, id);
}

SessionState session_state_from_hook(Conn& c, const std::optional<std::string>& claude_dir,
                                     std::string_view native_id, int64_t file_mtime, int64_t now_ms,
                                     SessionState s) {
  using S = SessionState;
  if (native_id.empty() || s == S::archived) return s;
  auto found = c.one("SELECT state, since_ms FROM hook_state WHERE native_id=?1",
                     [](const Stmt& row) { return std::pair(row.text(0), row.int64(1)); }, native_id);
  if (!found || !*found) return s;
  const auto& [hook, since] = **found;
  // Only a hook event at least as new as the log's last change, and not older than a day, counts.
  if (since + 3000 < file_mtime || now_ms - since >= 86400001) return s;
  if (hook == "ended")
    return s == S::working || s == S::waiting_answer || s == S::maybe_waiting_permission ? S::stopped : s;
  if (hook != "waiting_answer" && hook != "waiting_permission") return s;
  if (!claude_dir || cli_live_sessions_read(*claude_dir, native_id, {}).empty()) return s;
  return hook == "waiting_answer" ? S::waiting_answer : S::waiting_permission;
}

SessionStateOfRow session_state_from_row(Conn& c, const std::optional<std::string>& claude_dir,
                                         const SessionRow& r, int64_t now_ms) {
  OpenTools open = session_question_parse(r.open_tools).value_or(OpenTools{});
  int64_t age = (now_ms - r.file_mtime) / 1000;
  if (age < 0) age = 0;
  const bool seen = r.seen_mtime >= r.file_mtime;
  SessionState s = session_open_tools_state(age, open, session_tail_kind_parse(r.tail), r.archived, seen);
  s = session_state_from_hook(c, claude_dir, r.native_id, r.file_mtime, now_ms, s);
  s = session_run_status(c, r.provider, r.native_id, r.file_mtime, seen, s);
  return {s, std::move(open)};
}

SessionTitle session_title(Conn& c, const SessionRow& r) {
  if (auto t = text_trim(r.title_user); !t.empty())
    return {r.title_user, !session_name_made_check(c, r, t)};
  if (r.automated)
    if (auto name = program_run_name(c, r.id)) return {*name, false};
  if (!text_trim(r.title_native).empty()) return {r.title_native, false};
  std::string_view line = r.first_prompt;
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {text_cut_chars(studio_note_continued_from(line), 80), false};
}

int64_t session_instr_unseen_count(Conn& c, std::string_view native_id) {
  if (native_id.empty()) return 0;
  std::set<std::string> counted;
  // Any failed read counts nothing.
  auto read = c.each(
      "SELECT at_ms, body FROM hook_events WHERE native_id=?1 AND event='InstructionsLoaded'",
      [&](const Stmt& row) -> Result<void> {
        const int64_t at_ms = row.int64(0);
        auto body = json_parse(row.text(1));
        if (!body || !body->is_object()) return {};
        const Json* file = nullptr;
        if (auto in = body->find("input"); in != body->end() && in->is_object()) {
          if (auto f = in->find("file_path"); f != in->end()) file = &*f;
        } else if (auto f = body->find("file_path"); f != body->end()) {
          file = &*f;
        }
        if (!file || !file->is_string()) return {};
        std::string key = project_path_key(file->get<std::string>());
        if (counted.contains(key)) return {};
        auto writer = file_writers_list(c, key);
        if (!writer) return std::unexpected(writer.error());
        if (!*writer || (*writer)->native_id == native_id) return {};
        if (time_text_later((*writer)->ts, utc_text_from_ms(at_ms))) return {};
        if (time_text_later((*writer)->ts, instr_seen_get(c, key))) counted.insert(std::move(key));
        return {};
      },
      native_id);
  if (!read) return 0;
  return static_cast<int64_t>(counted.size());
}

std::optional<std::string> carried_setting_get(Conn& c, std::string_view native_id) {
  if (native_id.empty()) return std::nullopt;
  auto value = c.one("SELECT value FROM settings WHERE key=?1", first_text,
                     "carried:" + std::string(native_id));
  if (!value || !*value) return std::nullopt;
  auto j = json_parse(**value);
  if (!j) return std::nullopt;
  return json_dump(*j);
}

Result<void> carried_setting_set(Db& db, std::string_view native_id, std::string_view member, const Json& value) {
  const std::string key = "carried:" + std::string(native_id);
  auto stored = settings_get(db, key);
  if (!stored) return std::unexpected(stored.error());
  Json mark = Json::object();
  if (*stored) {
    auto j = json_parse(**stored);
    if (j && j->is_object()) mark = std::move(*j);
  }
  mark[std::string(member)] = value;
  return settings_set(db, key, json_dump(mark));
}

std::string session_runs_summary(Conn& c, const SessionRow& r, const std::optional<std::string>& carried) {
  if (!r.native_id.empty()) {
    int64_t runs = 0, open = 0;
    std::optional<std::string> newest_end;
    (void)c.one(
        "SELECT count(*), coalesce(sum(ended_at IS NULL), 0), max(ended_at) FROM runs WHERE "
        "provider=?1 AND native_id=?2",
        [&](const Stmt& row) {
          runs = row.int64(0);
          open = row.int64(1);
          if (!row.is_null(2)) newest_end = row.text(2);
          return true;
        },
        r.provider, r.native_id);
    if (open > 0) return "";
    std::optional<int64_t> mark;
    if (newest_end)
      if (auto ms = rfc3339_to_ms(*newest_end)) mark = *ms + 120000;
    std::optional<int64_t> carried_at;
    if (carried) {
      auto j = json_parse(*carried);
      if (j && j->is_object()) {
        auto from = j->find("from");
        if (from != j->end() && from->is_object()) {
          auto at = from->find("at_ms");
          if (at != from->end() && at->is_number_integer()) carried_at = at->get<int64_t>() + 3600000;
        }
      }
    }
    if (carried_at) mark = std::max(mark.value_or(*carried_at), *carried_at);
    if (mark && *mark >= r.file_mtime) return "";
    if (carried_at || runs > 0) return "outside";
  }
  return text_trim(r.entrypoint).empty() ? "outside" : r.entrypoint;
}

Session session_from_row(Conn& c, const SessionRow& r, const SessionStateOfRow& state) {
  Session s;
  s.row = r;
  s.status = state.status;
  s.instr_unseen = session_instr_unseen_count(c, r.native_id);
  s.carried = carried_setting_get(c, r.native_id);
  s.outside = session_runs_summary(c, r, s.carried);
  if (r.automated) s.by_program = r.entrypoint.empty() ? "program" : r.entrypoint;
  s.title = session_title(c, r);
  for (const auto& [id, tool] : state.open) {
    if (tool.name == "ExitPlanMode" || tool.name == "AskUserQuestion") {
      s.question = tool.question.value_or("null");
      break;
    }
  }
  return s;
}

Json session_to_json(const Session& s) {
  const SessionRow& r = s.row;
  auto parsed = [](const std::optional<std::string>& text) {
    if (!text) return Json(nullptr);
    auto j = json_parse(*text);
    return j ? *j : Json(nullptr);
  };
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  Json j = Json::object();
  j["id"] = r.id;
  j["provider"] = provider_word(provider_parse(r.provider).value_or(Provider::claude));
  j["native_id"] = r.native_id;
  j["project_id"] = r.project_id;
  j["title"] = s.title.title;
  j["title_is_user"] = s.title.is_user;
  j["first_prompt"] = r.first_prompt;
  j["last_prompt"] = r.last_prompt;
  j["last_text"] = r.last_text;
  j["entrypoint"] = r.entrypoint;
  j["model"] = r.model;
  j["started_at"] = text_or_null(r.started_at);
  j["last_activity"] = text_or_null(r.last_activity);
  j["msg_count"] = r.msg_count;
  j["file_path"] = r.file_path;
  j["file_size"] = r.file_size;
  j["status"] = session_state_word(s.status);
  j["question"] = parsed(s.question);
  j["bad_lines"] = r.bad_lines;
  j["instr_unseen"] = s.instr_unseen;
  j["context_tokens"] = r.context_tokens;
  j["effort"] = r.effort;
  j["carried"] = parsed(s.carried);
  j["pinned"] = r.pinned;
  j["outside"] = s.outside;
  if (!s.by_program.empty()) j["by_program"] = s.by_program;
  if (s.wrote) j["wrote"] = *s.wrote;
  return j;
}

Result<std::optional<Session>> session_get(const EngineContext& ctx, std::string_view id) {
  const std::optional<std::string> claude_dir = ctx.db->claude_dir();
  const int64_t now = now_ms();
  auto c = ctx.db->lock();
  auto row = session_row_read(*c, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Session>{};
  auto state = session_state_from_row(*c, claude_dir, **row, now);
  return std::optional<Session>{session_from_row(*c, **row, state)};
}

}  // namespace tv
