// Claude Code's stream-json lines read into messages, and the lines written back to it.
#include "engine/agents/claude/stream.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "engine/sessions/claude_transcript.h"
#include "engine/sessions/prompt_clean.h"

namespace tv {

JsonPart::JsonPart(Json&& value) : value_(std::make_shared<const Json>(std::move(value))) {}

const Json& JsonPart::get() const {
  static const Json null_value;
  return value_ ? *value_ : null_value;
}

bool JsonPart::is_null() const { return get().is_null(); }

namespace {

// In `ClaudeKind` order.
constexpr std::array<std::string_view, 22> kKindWords = {
    "init", "prompt", "tool_result", "said", "partial", "turn_end", "limit", "denied",
    "task_started", "background", "task_done", "progress", "compacted", "cleared", "ask", "answered",
    "thinking_tokens", "thought", "suggested", "note", "unknown", "broken"};
static_assert(kKindWords.size() == std::variant_size_v<ClaudeMessage::Body>);

// The member of that name; null when `object` is no object or lacks it.
const Json& member(const Json& object, std::string_view key) { return json_member(object, key); }

// The string's value; empty for any other JSON type.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get_ref<const std::string&>() : std::string();
}

// Compares without copying the string out of the value.
bool is_text(const Json& value, std::string_view word) {
  return value.is_string() && value.get_ref<const std::string&>() == word;
}

bool flag_of(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// A JSON integer that fits a signed 64-bit number; none for anything else.
std::optional<int64_t> int_of(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// Appends a block's text, one line feed before it whenever something was collected already.
void text_join(std::string& collected, const Json& text) {
  if (!collected.empty()) collected += '\n';
  if (text.is_string()) collected += text.get_ref<const std::string&>();
}

bool is_main_thread(const Json& object) { return member(object, "parent_tool_use_id").is_null(); }

ClaudeMessage::Body note(std::string reason) { return ClaudeMessage::Note{std::move(reason)}; }

ClaudeMessage::Body user_read(const Json& o) {
  if (flag_of(member(o, "isSynthetic"))) return note("synthetic");
  const Json& content = member(member(o, "message"), "content");
  std::string text;
  if (content.is_string()) {
    const std::string& s = content.get_ref<const std::string&>();
    std::string_view rest = s;
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n\v\f")));
    for (std::string_view tag : {"<local-command-stdout>", "<local-command-stderr>", "<local-command-caveat>"}) {
      if (rest.starts_with(tag)) return note("command_output");
    }
    std::optional<std::string> command = slash_command_text(s);
    text = command ? std::move(*command) : s;
  } else if (content.is_array()) {
    for (const Json& block : content) {
      const Json& type = member(block, "type");
      if (is_text(type, "text")) {
        text_join(text, member(block, "text"));
      } else if (is_text(type, "tool_result")) {
        return ClaudeMessage::ToolResult{text_of(member(block, "tool_use_id")), flag_of(member(block, "is_error"))};
      }
    }
  }
  return ClaudeMessage::Prompt{std::move(text), text_of(member(o, "uuid")), flag_of(member(o, "isReplay"))};
}

ClaudeMessage::Body assistant_read(const JsonPart& raw) {
  const Json& o = raw.get();
  const Json& message = member(o, "message");
  const Json& content = member(message, "content");
  ClaudeMessage::Said said;
  bool thinking = false;
  if (content.is_array()) {
    for (const Json& block : content) {
      const Json& type = member(block, "type");
      if (is_text(type, "text")) {
        text_join(said.text, member(block, "text"));
      } else if (is_text(type, "thinking") || is_text(type, "redacted_thinking")) {
        thinking = true;
      } else if (is_text(type, "tool_use")) {
        // The input is shared with the line, not copied: a Write call's input holds a whole
        // file. A missing input is the shared null, which lives for ever.
        said.tool_uses.push_back(ToolUse{text_of(member(block, "id")), text_of(member(block, "name")),
                                         JsonPart(raw, member(block, "input"))});
      }
    }
  }
  if (said.text.empty() && said.tool_uses.empty()) {
    if (thinking && is_main_thread(o)) return ClaudeMessage::Thought{};
    return note("thinking");
  }
  said.input_tokens = claude_input_tokens(member(message, "usage"));
  return said;
}

ClaudeMessage::Body result_read(const Json& o) {
  ClaudeMessage::TurnEnd end;
  end.subtype = text_of(member(o, "subtype"));
  const Json& is_error = member(o, "is_error");
  end.failed = is_error.is_boolean() ? is_error.get<bool>() : end.subtype != "success";
  end.terminal_reason = text_of(member(o, "terminal_reason"));
  end.result = text_of(member(o, "result"));
  end.session_id = text_of(member(o, "session_id"));
  const Json& cost = member(o, "total_cost_usd");
  if (cost.is_number()) end.total_cost_usd = cost.get<double>();
  end.duration_ms = int_of(member(o, "duration_ms"));
  end.num_turns = int_of(member(o, "num_turns"));
  end.context_window = model_usage_context_window(member(o, "modelUsage"));
  return end;
}

ClaudeMessage::Body system_read(const Json& o) {
  const std::string subtype = text_of(member(o, "subtype"));
  if (subtype == "init") {
    return ClaudeMessage::Init{text_of(member(o, "session_id")), text_of(member(o, "model")),
                               text_of(member(o, "permissionMode")), text_of(member(o, "claude_code_version")),
                               text_of(member(o, "cwd"))};
  }
  if (subtype == "permission_denied") {
    return ClaudeMessage::Denied{text_of(member(o, "tool_name")), text_of(member(o, "message"))};
  }
  if (subtype == "task_started") {
    return ClaudeMessage::TaskStarted{text_of(member(o, "task_id")), text_of(member(o, "description")),
                                      flag_of(member(o, "is_backgrounded"))};
  }
  if (subtype == "background_tasks_changed") {
    return ClaudeMessage::Background{event_tasks_read(member(o, "tasks"))};
  }
  if (subtype == "task_notification") {
    return ClaudeMessage::TaskDone{text_of(member(o, "task_id")), text_of(member(o, "status")),
                                   text_of(member(o, "summary"))};
  }
  if (subtype == "compact_boundary") {
    const Json& meta = member(o, "compact_metadata");
    return ClaudeMessage::Compacted{text_of(member(meta, "trigger")), int_of(member(meta, "pre_tokens")),
                                    int_of(member(meta, "post_tokens"))};
  }
  if (subtype == "thinking_tokens") return ClaudeMessage::ThinkingTokens{int_of(member(o, "estimated_tokens"))};
  // Lines the program writes that the run does not act on.
  static constexpr std::array<std::string_view, 12> kNoted = {
      "status",           "api_retry",         "hook_started",          "hook_progress",
      "hook_response",    "informational",     "task_progress",         "task_updated",
      "commands_changed", "vcs_state_changed", "session_title_changed", "model_refusal_no_fallback"};
  for (std::string_view word : kNoted) {
    if (subtype == word) return note("system:" + subtype);
  }
  return ClaudeMessage::Unknown{"system:" + subtype};
}

ClaudeMessage::Body stream_event_read(const Json& o) {
  const Json& event = member(o, "event");
  const Json& delta = member(event, "delta");
  if (is_text(member(delta, "type"), "text_delta")) return ClaudeMessage::Partial{text_of(member(delta, "text"))};
  if (is_text(member(event, "type"), "content_block_start") &&
      is_text(member(member(event, "content_block"), "type"), "thinking") && is_main_thread(o)) {
    return ClaudeMessage::ThinkingTokens{};
  }
  return note("stream_event");
}

ClaudeMessage::Body body_read(const JsonPart& raw) {
  const Json& o = raw.get();
  const Json& type_value = member(o, "type");
  const std::string_view type =
      type_value.is_string() ? std::string_view(type_value.get_ref<const std::string&>()) : std::string_view();
  if (type == "user") return user_read(o);
  if (type == "assistant") return assistant_read(raw);
  if (type == "stream_event") return stream_event_read(o);
  if (type == "system") return system_read(o);
  if (type == "result") return result_read(o);
  if (type == "tool_progress") {
    const Json& elapsed = member(o, "elapsed_time_seconds");
    return ClaudeMessage::Progress{text_of(member(o, "tool_name")),
                                   elapsed.is_number_unsigned() ? elapsed.get<uint64_t>() : uint64_t{0}};
  }
  if (type == "control_request") {
    const Json& request = member(o, "request");
    return ClaudeMessage::Ask{text_of(member(o, "request_id")), text_of(member(request, "subtype")),
                              text_of(member(request, "tool_name"))};
  }
  if (type == "control_response") {
    const Json& response = member(o, "response");
    return ClaudeMessage::Answered{text_of(member(response, "request_id")),
                                   is_text(member(response, "subtype"), "success")};
  }
  if (type == "rate_limit_event") {
    const Json& info = member(o, "rate_limit_info");
    return ClaudeMessage::Limit{text_of(member(info, "status")), int_of(member(info, "resetsAt"))};
  }
  if (type == "prompt_suggestion") {
    return ClaudeMessage::Suggested{text_of(member(o, "uuid")), text_of(member(o, "suggestion"))};
  }
  if (type == "conversation_reset") return ClaudeMessage::Cleared{};
  if (type == "keep_alive") return note("keep_alive");
  if (type == "command_lifecycle") return note("command_lifecycle");
  return ClaudeMessage::Unknown{std::string(type)};
}

}  // namespace

std::string_view claude_kind_text(ClaudeKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kKindWords.size() ? kKindWords[i] : std::string_view("unknown");
}

ClaudeMessage claude_event_parse(std::string_view line) {
  ClaudeMessage out;
  // Library exceptions (memory) end here: the reader thread must go on with the next line.
  try {
    Result<Json> parsed = json_parse_strict(line);
    if (!parsed || !parsed->is_object()) return out;
    out.raw = JsonPart(std::move(*parsed));
    out.body = body_read(out.raw);
  } catch (const std::exception&) {
    return ClaudeMessage{};
  }
  return out;
}

std::vector<BackgroundTask> event_tasks_read(const Json& tasks) {
  std::vector<BackgroundTask> out;
  if (!tasks.is_array()) return out;
  out.reserve(tasks.size());
  for (const Json& task : tasks) {
    if (!task.is_object()) continue;
    out.push_back({text_of(member(task, "task_id")), text_of(member(task, "description"))});
  }
  return out;
}

std::string claude_control_response_write(std::string_view request_id, const Json& answer) {
  Json envelope = Json::object();
  envelope["subtype"] = "success";
  envelope["request_id"] = std::string(request_id);
  envelope["response"] = answer;
  Json line = Json::object();
  line["type"] = "control_response";
  line["response"] = std::move(envelope);
  return json_dump(line) + "\n";
}

std::string claude_control_request(std::string_view request_id) {
  Json line = Json::object();
  line["type"] = "control_request";
  line["request_id"] = std::string(request_id);
  line["request"] = Json{{"subtype", "interrupt"}};
  return json_dump(line) + "\n";
}

}  // namespace tv
