// Session records for the interface: the status of a `sessions` row (the log's first
// decision refined by the run store) and the title that lists show for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/sessions/state.h"

namespace tv {

class Conn;
class Db;
class Stmt;
struct EngineContext;

/// The agent programs whose sessions the system knows.
enum class Provider { claude = 0, codex = 1, grok = 2 };

/// The provider of an exact lower-case word; nothing for any other word.
std::optional<Provider> provider_parse(std::string_view word);
/// "claude", "codex" or "grok".
std::string_view provider_word(Provider p);

/// The first n characters (not bytes) of the text, then U+2026 when it had more; n >= 1.
std::string text_cut_chars(std::string_view text, size_t n);

/// The columns of a `sessions` row that the records of the interface read.
struct SessionRow {
  std::string id;
  std::string provider;
  std::string native_id;
  std::string title_user;
  std::string title_native;
  std::string first_prompt;
  std::string tail = "none";
  std::string open_tools = "{}";
  int64_t file_mtime = 0;
  int64_t seen_mtime = 0;
  bool archived = false;
  bool automated = false;
  int64_t project_id = 0;
  std::string file_path;
  std::string last_prompt;
  std::string last_text;
  std::string entrypoint;
  std::string model;
  std::optional<std::string> started_at;
  std::optional<std::string> last_activity;
  int64_t msg_count = 0;
  int64_t file_size = 0;
  int64_t bad_lines = 0;
  int64_t context_tokens = 0;
  std::string effort;
  bool pinned = false;
};

/// The column list that session_row_from reads, for "SELECT <list> FROM sessions ...";
/// listings may add their own columns after it.
extern const char* const kSessionColumns;
/// The row from a statement that selected kSessionColumns first.
SessionRow session_row_from(const Stmt& st);

/// Reads the row with that id; nothing when there is none; errors: the database's.
Result<std::optional<SessionRow>> session_row_read(Conn& c, std::string_view id);
/// The carried mark of a session (the setting "carried:" and its native id) as compact
/// JSON; none when missing or unreadable. Runs under the caller's hold of the lock.
std::optional<std::string> carried_setting_get(Conn& c, std::string_view native_id);
/// Sets one member (`to` or `from`) of a session's carried mark, keeping the other members
/// and their places; a mark that is not a JSON object starts over as an empty object. Takes
/// the database lock for the read and for the write. Errors: the database's words.
Result<void> carried_setting_set(Db& db, std::string_view native_id, std::string_view member, const Json& value);

/// The status of a row and its open tool calls (unreadable open_tools counts as none).
struct SessionStateOfRow {
  SessionState status;
  OpenTools open;
};

/// Refines the state with Claude Code's hook events: a recent "ended" stops a busy state;
/// a recent "waiting_answer"/"waiting_permission" counts only while a live Claude Code
/// process (found in claude_dir) has the session open. Database trouble keeps the state.
SessionState session_state_from_hook(Conn& c, const std::optional<std::string>& claude_dir,
                                     std::string_view native_id, int64_t file_mtime, int64_t now_ms,
                                     SessionState so_far);

/// Status of a row at time now_ms: the log's first decision, then the hook events, then
/// the newest run. claude_dir is Claude Code's data folder when known.
SessionStateOfRow session_state_from_row(Conn& c, const std::optional<std::string>& claude_dir,
                                         const SessionRow& row, int64_t now_ms);

/// The title a list shows and whether it is the person's own.
struct SessionTitle {
  std::string title;
  bool is_user = false;
};

/// The derived title of a row: the person's title (unless the system made it for a run),
/// a program run's name for automated sessions, the program's title, else the first line
/// of the first prompt cut to 80 characters.
SessionTitle session_title(Conn& c, const SessionRow& row);

/// The record of a session that the interface shows. `wrote` is filled only by listings
/// that know of a write by the session.
struct Session {
  SessionRow row;
  SessionTitle title;
  SessionState status = SessionState::idle;
  std::optional<std::string> question;  // compact JSON of the open plan or question call
  int64_t instr_unseen = 0;
  std::optional<std::string> carried;  // compact JSON of the carried mark
  std::string outside;
  std::string by_program;
  std::optional<int64_t> wrote;
};

/// The record of a row, from the status and open tool calls session_state_from_row gave
/// for it. The lookups around it never fail it: they fall back as the record allows.
Session session_from_row(Conn& c, const SessionRow& row, const SessionStateOfRow& state);

/// The record as the interface reads it (keys in their fixed order).
Json session_to_json(const Session& s);

/// One session by id with its status now; nothing when no row has the id.
Result<std::optional<Session>> session_get(const EngineContext& ctx, std::string_view id);

/// Instruction files that another session changed after this session loaded them and that
/// the person has not seen since; 0 for a session without a native id or on any error.
int64_t session_instr_unseen_count(Conn& c, std::string_view native_id);

/// Where the session was last used outside the system; empty when it is the system's own.
std::string session_runs_summary(Conn& c, const SessionRow& row, const std::optional<std::string>& carried);

}  // namespace tv
