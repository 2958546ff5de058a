// Claude Code's stream-json wire format as this system reads and writes it: every line the
// program writes on standard output read into a typed `ClaudeMessage`, the control response
// that answers one of its permission requests, the interrupt request, and the JSON form of
// `Similar` that goes into the questions put to the owner.
//
// Reading never fails: a line that is not a JSON object is `broken`, a type it does not know
// is `unknown`, and a member of the wrong JSON type reads as its field's default.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json.h"
#include "engine/permit/similar.h"

namespace tv {

/// A read-only JSON value that shares ownership of the parsed line it came from, so that a
/// message, its tool inputs and every copy of them point into the one parse of the line.
/// An empty one reads as JSON null.
class JsonPart {
 public:
  JsonPart() = default;
  /// The whole value, owned from now on by the part (and its copies).
  explicit JsonPart(Json&& value);
  /// A value held inside `whole`'s value; it shares `whole`'s ownership, so it stays valid
  /// for as long as the new part lives.
  JsonPart(const JsonPart& whole, const Json& inside) : value_(whole.value_, &inside) {}
  /// The value; JSON null when empty.
  const Json& get() const;
  bool is_null() const;

 private:
  std::shared_ptr<const Json> value_;
};

/// The kinds of line, in the order of the run event kinds; the word of each is its name.
enum class ClaudeKind : uint8_t {
  init,
  prompt,
  tool_result,
  said,
  partial,
  turn_end,
  limit,
  denied,
  task_started,
  background,
  task_done,
  progress,
  compacted,
  cleared,
  ask,
  answered,
  thinking_tokens,
  thought,
  suggested,
  note,
  unknown,
  broken,
};

/// The kind's word ("init", "turn_end", ...), which is also its run event kind.
std::string_view claude_kind_text(ClaudeKind kind);

/// One tool call of an assistant message.
struct ToolUse {
  std::string id;
  std::string name;
  JsonPart input;  // null when the block has no `input`
};

/// One entry of a `background_tasks_changed` line.
struct BackgroundTask {
  std::string task_id;
  std::string description;
  bool operator==(const BackgroundTask&) const = default;
};

/// One line of Claude Code's stream-json output as read: the kind with its fields, and the
/// line's whole object (`raw`; null for `broken`) for the members the event loop reads
/// itself. The alternatives of `body` are in `ClaudeKind` order.
struct ClaudeMessage {
  struct Init {
    std::string session_id, model, permission_mode, claude_code_version, cwd;
  };
  struct Prompt {
    std::string text, uuid;
    bool is_replay = false;
  };
  struct ToolResult {
    std::string tool_use_id;
    bool is_error = false;
  };
  struct Said {
    std::string text;
    std::vector<ToolUse> tool_uses;
    std::optional<int64_t> input_tokens;
  };
  struct Partial {
    std::string text;
  };
  struct TurnEnd {
    std::string subtype;
    bool failed = false;
    std::string terminal_reason, result, session_id;
    std::optional<double> total_cost_usd;
    std::optional<int64_t> duration_ms, num_turns, context_window;
  };
  struct Limit {
    std::string status;
    std::optional<int64_t> resets_at;
  };
  struct Denied {
    std::string tool_name, message;
  };
  struct TaskStarted {
    std::string task_id, description;
    bool is_backgrounded = false;
  };
  struct Background {
    std::vector<BackgroundTask> tasks;
  };
  struct TaskDone {
    std::string task_id, status, summary;
  };
  struct Progress {
    std::string tool_name;
    uint64_t elapsed_seconds = 0;
  };
  struct Compacted {
    std::string trigger;
    std::optional<int64_t> pre_tokens, post_tokens;
  };
  struct Cleared {};
  struct Ask {
    std::string request_id, subtype, tool_name;
  };
  struct Answered {
    std::string request_id;
    bool success = false;
  };
  struct ThinkingTokens {
    std::optional<int64_t> estimated_tokens;
  };
  struct Thought {};
  struct Suggested {
    std::string uuid, suggestion;
  };
  struct Note {
    std::string reason;
  };
  struct Unknown {
    std::string reason;
  };
  struct Broken {};

  using Body = std::variant<Init, Prompt, ToolResult, Said, Partial, TurnEnd, Limit, Denied, TaskStarted,
                            Background, TaskDone, Progress, Compacted, Cleared, Ask, Answered, ThinkingTokens,
                            Thought, Suggested, Note, Unknown, Broken>;

  Body body = Broken{};
  JsonPart raw;

  ClaudeKind kind() const { return static_cast<ClaudeKind>(body.index()); }
  /// The fields when the message is of that kind, else null.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&body);
  }
};

/// Reads one standard-output line (without its line feed) of a stream-json run. Pure and
/// never fails; the line is parsed once, strictly (a repeated key makes it `broken`).
ClaudeMessage claude_event_parse(std::string_view line);

/// The largest integer `contextWindow` among the entries of a result line's `modelUsage`;
/// none when it is not an object or no entry has one.
std::optional<int64_t> model_usage_context_window(const Json& model_usage);

/// The `tasks` of a `background_tasks_changed` line, in order: each object's `task_id` and
/// `description` (empty when not texts); other elements are skipped, and an array that is
/// not one gives none.
std::vector<BackgroundTask> event_tasks_read(const Json& tasks);

/// The line (ending in a line feed) that answers control request `request_id` with `answer`,
/// copied unchanged (for a tool permission, the permission answer object). Never fails.
std::string claude_control_response_write(std::string_view request_id, const Json& answer);

/// The line (ending in a line feed) of an interrupt control request with that id.
std::string claude_control_request(std::string_view request_id);

}  // namespace tv
