// The live state word of a session in the interface's lists: a first decision from what
// the log scan stored (open tool calls, last line kind, age, seen), refined by the newest
// run of the session in the run store. Everything here is pure or reads one row at a time
// under a lock the caller already holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace tv {

class Conn;

/// The state shown by the interface; session_state_word gives the word it receives.
enum class SessionState {
  working,
  waiting_answer,
  maybe_waiting_permission,
  waiting_permission,
  finished_unseen,
  limited,
  stopped,
  idle,
  archived,
};

/// The word the interface receives, e.g. "waiting_answer".
std::string_view session_state_word(SessionState s);

/// The kind of the last line of a session log (the `tail` column).
enum class TailKind { none = 0, user_prompt = 1, tool_result = 2, assistant_busy = 3, assistant_end = 4, limited = 5 };

/// True when the text says a usage limit was hit: "limit" together with "reached",
/// "hit your" or "usage limit" (any case).
bool usage_limit_text_match(std::string_view text);

/// One tool call that has not been answered yet.
struct OpenTool {
  std::string name;
  /// What the tool asks the person, as compact JSON text; nothing when absent or null.
  std::optional<std::string> question;
};

/// Open tool calls by tool-call id.
using OpenTools = std::map<std::string, OpenTool>;

/// Reads the `open_tools` text: an object of id -> {"name", "question"} or [name, question].
/// Errors: the text is not such an object (also a repeated member or a missing name).
Result<OpenTools> session_question_parse(std::string_view text);

/// The tail kind of a `tail` word; unknown words (and "none") give TailKind::none.
TailKind session_tail_kind_parse(std::string_view word);

/// The first decision, from the log alone. age_s is whole seconds since the log's last
/// change (never negative).
SessionState session_open_tools_state(int64_t age_s, const OpenTools& open, TailKind tail, bool archived,
                                      bool seen);

/// Refines the state with the newest run of the session. Never fails: database trouble
/// leaves the state as it was (except that an unreadable ask lookup means "waiting_answer").
SessionState session_run_status(Conn& c, std::string_view provider, std::string_view native_id, int64_t file_mtime,
                                bool seen, SessionState so_far);

/// The state a pending retry of an open run implies: "working", "stopped" or nothing.
std::optional<SessionState> run_retry_state(Conn& c, int64_t run_id);

/// True when the run's newest limit-related event is a hit not yet followed by a new turn.
bool run_limit_pending(Conn& c, int64_t run_id);

/// The newest recorded write of a file by any session.
struct FileWriter {
  std::string session_id;
  std::string native_id;
  std::string title;
  std::string ts;  // empty when unknown
  std::string tool;
};

/// The newest writer of the path key; nothing when no session wrote it; errors: the database's.
Result<std::optional<FileWriter>> file_writers_list(Conn& c, std::string_view path_key);

/// Milliseconds since the epoch of an RFC 3339 time; nothing when it does not read.
std::optional<int64_t> rfc3339_to_ms(std::string_view text);

/// True when the time text `a` is later than `b`: as instants when both read as RFC 3339
/// (so a time without milliseconds orders right against one with them), else as texts.
bool time_text_later(std::string_view a, std::string_view b);

/// The seen mark of an instruction file (the setting "instr.seen." and its path key): the
/// time of the latest write the person has seen; empty when there is none or it cannot be
/// read. The caller holds the database lock.
std::string instr_seen_get(Conn& c, std::string_view path_key);

}  // namespace tv
