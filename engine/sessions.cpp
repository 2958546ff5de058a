// Session records; see sessions.h.
#include "engine/sessions.h"

#include "engine/db.h"
#include "engine/live_sessions.h"
#include "engine/text.h"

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
  auto st = c.query("SELECT name FROM program_runs WHERE session_id=?1", id);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  std::string name = st->text(0);
  if (text_trim(name).empty()) return std::nullopt;
  return name;
}

// True when the system made this name for one of the session's runs; a failing check is false.
bool session_name_made_check(Conn& c, const SessionRow& r, std::string_view trimmed) {
  if (r.native_id.empty()) return false;
  auto st = c.query(
      "SELECT EXISTS(SELECT 1 FROM runs WHERE provider=?1 AND native_id=?2 AND name_made=1 AND name=?3)",
      r.provider, r.native_id, trimmed);
  if (!st) return false;
  auto row = st->step();
  return row && *row && st->int64(0) != 0;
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

Result<std::optional<SessionRow>> session_row_read(Conn& c, std::string_view id) {
  auto st = c.query(
      "SELECT id, provider, native_id, title_user, title_native, first_prompt, tail, open_tools, file_mtime, "
      "seen_mtime, archived, automated FROM sessions WHERE id=?1",
      id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<SessionRow>{};
  SessionRow r;
  r.id = st->text(0);
  r.provider = st->text(1);
  r.native_id = st->text(2);
  r.title_user = st->text(3);
  r.title_native = st->text(4);
  r.first_prompt = st->text(5);
  r.tail = st->text(6);
  r.open_tools = st->text(7);
  r.file_mtime = st->int64(8);
  r.seen_mtime = st->int64(9);
  r.archived = st->int64(10) != 0;
  r.automated = st->int64(11) != 0;
  return std::optional<SessionRow>{std::move(r)};
}

SessionState session_state_from_hook(Conn& c, const std::optional<std::string>& claude_dir,
                                     std::string_view native_id, int64_t file_mtime, int64_t now_ms,
                                     SessionState s) {
  using S = SessionState;
  if (native_id.empty() || s == S::archived) return s;
  auto st = c.query("SELECT state, since_ms FROM hook_state WHERE native_id=?1", native_id);
  if (!st) return s;
  auto row = st->step();
  if (!row || !*row) return s;
  const std::string hook = st->text(0);
  const int64_t since = st->int64(1);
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
  return {text_cut_chars(line, 80), false};
}

}  // namespace tv
