// What one read of one agent session log gives: the record that the readers of Claude Code,
// Codex and Grok fill line by line and that the session store writes into `sessions`,
// `messages`, `steps` and `file_writes`. Plain data; no reading or writing here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sessions/state.h"

namespace tv {

/// The readers keep a message's text to this many characters, a prompt's to the second.
inline constexpr size_t kSessionMessageMost = 20000;
inline constexpr size_t kSessionPromptMost = 4000;

/// What a step did; stored as its word in `steps`.`kind`.
enum class StepKind { command = 0, edit = 1, read = 2, search = 3, web = 4, task = 5, tool = 6, image = 7 };

/// "command", "edit", "read", "search", "web", "task", "tool" or "image".
std::string_view step_kind_word(StepKind kind);

/// "user_prompt", "tool_result", ... as the `tail` column keeps them.
std::string_view tail_kind_word(TailKind kind);

/// One message of a session log.
struct LogMessage {
  std::string text;  // cut to 20,000 characters by the reader
  std::string uuid;
  std::optional<std::string> ts;
  std::string role;  // "user", "assistant" or "note"
  uint32_t pictures = 0;
};

/// One step between messages: a tool call, a command, an edit.
struct LogStep {
  std::string uuid;
  std::string call_id;
  StepKind kind = StepKind::tool;
  std::string name;
  std::string detail;
  int64_t added = 0;
  int64_t removed = 0;
  std::optional<std::string> ts;
  /// How many of this read's messages come before the step.
  uint64_t after_seq = 0;
};

/// A file that a tool call wrote.
struct LogFileWrite {
  std::string path;
  std::string tool;
  std::string tool_use_id;
  std::optional<std::string> ts;
};

/// The answer to a tool call.
struct LogToolResult {
  std::string call_id;
  bool failed = false;
};

/// The Codex reader's memory of the last user message, carried between reads.
struct UserCursor {
  std::string mark;
  std::vector<std::string> ids;
  std::vector<std::string> copies;
  bool operator==(const UserCursor&) const = default;
};

/// The cursor as stored in `sessions`.`codex_user`: {"mark", "ids", "copies"}.
std::string user_cursor_to_text(const UserCursor& cursor);
/// The stored text read back; anything unreadable gives an empty cursor.
UserCursor user_cursor_parse(std::string_view text);

/// The open tool calls as stored in `sessions`.`open_tools`, keys in ascending order.
std::string open_tools_to_text(const OpenTools& open);

/// What a reader found in the new part of one log file.
struct ParsedSessionLog {
  std::optional<uint64_t> context_tokens;
  std::vector<LogMessage> messages;
  std::vector<LogStep> steps;
  UserCursor cursor;  // Codex only
  std::vector<LogFileWrite> file_writes;
  std::vector<LogToolResult> tool_results;
  std::optional<std::string> native_id;
  std::optional<std::string> cwd;
  std::optional<std::string> entrypoint;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> first_prompt;
  std::optional<std::string> last_prompt;
  std::optional<std::string> last_text;
  std::optional<std::string> started_at;
  std::optional<std::string> last_activity;
  std::optional<std::string> effort;
  OpenTools open_tools;
  std::map<std::string, uint32_t> unknown_kinds;
  /// Just after the last complete line read; the next read starts there.
  uint64_t offset = 0;
  uint32_t bad_lines = 0;
  /// How the log ends; unset keeps the stored value.
  std::optional<TailKind> tail;
  uint8_t title_rank = 0;
  /// The reader was asked to continue but found the file shorter than the offset and read
  /// it from its start: the store must rebuild the session rather than append.
  bool restarted = false;
};

/// Offers a title: a text with something besides white space, of a rank at least the one
/// held, replaces the title (trimmed) and its rank.
void session_title_offer(ParsedSessionLog& log, const std::optional<std::string>& candidate, uint8_t rank);

/// Removes the open questions and permission asks (keys beginning "ask:"): a new prompt
/// answers them.
void open_asks_drop(ParsedSessionLog& log);

/// Adds one to the count of an unknown line kind.
void unknown_kind_count(ParsedSessionLog& log, const std::string& kind);

}  // namespace tv
