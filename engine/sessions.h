// Session records for the interface: the status of a `sessions` row (the log's first
// decision refined by the run store) and the title that lists show for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/session_state.h"

namespace tv {

class Conn;

/// The agent programs whose sessions the system knows.
enum class Provider { claude = 0, codex = 1, grok = 2 };

/// The provider of an exact lower-case word; nothing for any other word.
std::optional<Provider> provider_parse(std::string_view word);
/// "claude", "codex" or "grok".
std::string_view provider_word(Provider p);

/// The first n characters (not bytes) of the text, then U+2026 when it had more; n >= 1.
std::string text_cut_chars(std::string_view text, size_t n);

/// The columns of a `sessions` row that the status and title rules read.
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
};

/// Reads the row with that id; nothing when there is none; errors: the database's.
Result<std::optional<SessionRow>> session_row_read(Conn& c, std::string_view id);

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

}  // namespace tv
