// Claude Code transcripts. See transcript.h.
#include "engine/sessions/claude_transcript.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <limits>

#include "engine/base/args.h"
#include "engine/base/text.h"
#include "engine/permit/shell/written.h"
#include "engine/sessions/log_lines.h"
#include "engine/sessions/prompt_clean.h"
#include "engine/sessions/records.h"
#include "engine/sessions/state.h"
#include "engine/sessions/step_lines.h"

namespace tv {

namespace {

constexpr size_t kMessageMost = 20000;
constexpr size_t kPromptMost = 4000;

// ---- The shape a line must have to be read as a record ----

bool transcript_text_or_absent(const Json& o, const char* key) {
  const Json& v = json_member(o, key);
  return v.is_null() || v.is_string();
}

bool transcript_block_ok(const Json& b) {
  if (!b.is_object()) return false;
  for (const char* k : {"type", "text", "name", "id", "tool_use_id"})
    if (!transcript_text_or_absent(b, k)) return false;
  // is_error: only true or false; a null makes the block unreadable.
  if (b.contains("is_error") && !b["is_error"].is_boolean()) return false;
  return true;
}

bool transcript_message_ok(const Json& m) {
  if (m.is_null()) return true;
  if (!m.is_object()) return false;
  for (const char* k : {"model", "stop_reason"})
    if (!transcript_text_or_absent(m, k)) return false;
  const Json& c = json_member(m, "content");
  if (c.is_null() || c.is_string()) return true;
  if (!c.is_array()) return false;
  for (const auto& b : c)
    if (!transcript_block_ok(b)) return false;
  return true;
}

bool transcript_record_ok(const Json& rec) {
  if (!rec.is_object()) return false;
  for (const char* k : {"type", "subtype", "uuid", "sessionId", "cwd", "entrypoint", "timestamp", "effort", "summary",
                        "aiTitle", "customTitle", "agentName", "lastPrompt"})
    if (!transcript_text_or_absent(rec, k)) return false;
  for (const char* k : {"isSidechain", "isMeta", "isCompactSummary"}) {
    // A boolean key holding null is not a boolean.
    if (rec.contains(k) && !rec[k].is_boolean()) return false;
  }
  return transcript_message_ok(json_member(rec, "message"));
}

bool transcript_flag(const Json& o, const char* key) {
  const Json& v = json_member(o, key);
  return v.is_boolean() && v.get<bool>();
}

std::string transcript_input_text(const Json& input, const char* key) {
  const Json& v = json_member(input, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// ---- Line kinds ----

struct TranscriptContent {
  std::string text;
  uint32_t pictures = 0;
  bool tool_result = false;
};

void transcript_text_append(std::string& gathered, const std::string& text) {
  if (!gathered.empty()) gathered += '\n';
  gathered += text;
}

void transcript_user_line(ClaudeTranscriptRead& r, const Json& rec, const Json& msg) {
  ParsedSessionLog& d = r.log;
  TranscriptContent got;
  const Json& content = json_member(msg, "content");
  if (content.is_string()) {
    got.text = content.get<std::string>();
  } else if (content.is_array()) {
    for (const auto& b : content) {
      std::string type = json_text_member(b, "type").value_or("");
      if (type == "text") {
        if (auto t = json_text_member(b, "text")) transcript_text_append(got.text, *t);
      } else if (type == "image") {
        ++got.pictures;
      } else if (type == "tool_result") {
        got.tool_result = true;
        if (auto id = json_text_member(b, "tool_use_id")) {
          d.open_tools.erase(*id);
          d.tool_results.push_back({*id, transcript_flag(b, "is_error")});
        }
      }
    }
  }
  if (got.tool_result) d.tail = TailKind::tool_result;
  if (transcript_flag(rec, "isMeta") || transcript_flag(rec, "isCompactSummary")) return;

  const std::string uuid = json_text_member(rec, "uuid").value_or("");
  const std::optional<std::string> ts = json_text_member(rec, "timestamp");
  if (auto slash = slash_command_text(got.text)) {
    LogMessage m{*slash, uuid, ts, "user", 0};
    // A slash command logged after a compaction note but timed before it belongs before it.
    if (!d.messages.empty() && d.messages.back().role == "note" && ts && d.messages.back().ts &&
        *ts < *d.messages.back().ts) {
      d.messages.insert(d.messages.end() - 1, std::move(m));
    } else {
      d.messages.push_back(std::move(m));
    }
    return;
  }
  std::string cleaned = prompt_text_clean(got.text);
  if (!cleaned.empty() && cleaned.starts_with("[Request interrupted by user")) {
    d.open_tools.clear();
    d.tail = TailKind::assistant_end;
    return;
  }
  if (!cleaned.empty()) {
    d.open_tools.clear();
    d.tail = TailKind::user_prompt;
    std::string p = text_cut_chars(cleaned, kPromptMost);
    if (!d.first_prompt) d.first_prompt = p;
    d.last_prompt = std::move(p);
    d.messages.push_back({text_cut_chars(cleaned, kMessageMost), uuid, ts, "user", got.pictures});
    return;
  }
  if (got.pictures > 0 && !got.tool_result) {
    d.open_tools.clear();
    d.tail = TailKind::user_prompt;
    d.messages.push_back({"", uuid, ts, "user", got.pictures});
  }
}

void transcript_assistant_line(ClaudeTranscriptRead& r, const Json& rec, const Json& msg) {
  ParsedSessionLog& d = r.log;
  const std::optional<std::string> model = json_text_member(msg, "model");
  if (model && (model->empty() || !model->starts_with("<"))) {
    d.model = *model;
    if (msg.contains("usage") && !msg["usage"].is_null()) {
      if (auto n = claude_input_tokens(msg["usage"]); n && *n >= 0) d.context_tokens = static_cast<uint64_t>(*n);
    }
    if (auto e = json_text_member(rec, "effort"); e && !text_trim(*e).empty()) d.effort = std::string(text_trim(*e));
  }
  const std::string uuid = json_text_member(rec, "uuid").value_or("");
  const std::optional<std::string> ts = json_text_member(rec, "timestamp");
  std::string gathered;
  std::vector<LogStep> held;
  const Json& content = json_member(msg, "content");
  if (content.is_string()) gathered = content.get<std::string>();
  if (content.is_array()) {
    for (const auto& b : content) {
      std::string type = json_text_member(b, "type").value_or("");
      if (type == "text") {
        if (auto t = json_text_member(b, "text")) transcript_text_append(gathered, *t);
        continue;
      }
      if (type != "tool_use") continue;
      auto id = json_text_member(b, "id");
      auto name = json_text_member(b, "name");
      if (!id || !name) continue;
      const Json& input = json_member(b, "input");
      for (auto& s : claude_tool_step(*name, input)) {
        s.call_id = *id;
        held.push_back(std::move(s));
      }
      OpenTool open{*name, std::nullopt};
      if ((*name == "ExitPlanMode" || *name == "AskUserQuestion") && b.contains("input") && !input.is_null())
        open.question = json_dump(input);
      d.open_tools[*id] = std::move(open);
      if (*name == "Bash" || *name == "PowerShell") {
        auto command = json_text_member(input, "command");
        std::optional<std::string> folder = json_text_member(rec, "cwd");
        if (!folder) folder = d.cwd;
        if (command && folder) {
          for (auto& p : shell_written_paths(*command, *name == "PowerShell", *folder))
            d.file_writes.push_back({std::move(p), *name, *id, ts});
        }
      } else if (*name == "Edit" || *name == "Write" || *name == "MultiEdit" || *name == "NotebookEdit") {
        std::optional<std::string> path = json_text_member(input, "file_path");
        if (!path) path = json_text_member(input, "notebook_path");
        if (path && !text_trim(*path).empty()) d.file_writes.push_back({*path, *name, *id, ts});
      }
    }
  }
  const std::string stop = json_text_member(msg, "stop_reason").value_or("");
  d.tail = (stop == "end_turn" || stop == "max_tokens" || stop == "stop_sequence" || stop == "refusal")
               ? TailKind::assistant_end
               : TailKind::assistant_busy;
  std::string t(text_trim(gathered));
  if (model && !model->empty() && model->starts_with("<") && usage_limit_text_match(t)) d.tail = TailKind::limited;
  if (!t.empty()) {
    d.last_text = text_cut_chars(t, kPromptMost);
    d.messages.push_back({text_cut_chars(t, kMessageMost), uuid, ts, "assistant", 0});
  }
  for (auto& s : held) {
    s.uuid = uuid;
    s.ts = ts;
    s.after_seq = d.messages.size();
    d.steps.push_back(std::move(s));
  }
}

bool transcript_kind_ignored(std::string_view type) {
  static constexpr std::string_view kQuiet[] = {
      "tag",         "mode",           "progress",        "attachment",         "atis-latch",           "cost-state",
      "frame-link",  "bridge-session", "queue-operation", "file-history-delta", "file-history-snapshot"};
  for (auto q : kQuiet)
    if (type == q) return true;
  return type.size() >= 9 && type.starts_with("artifact-");
}

// The line's type when at least that reads: an object whose "type" is given once, as text
// or null (absent inside: no type). Other keys may hold anything, repeated ones included.
std::optional<std::optional<std::string>> transcript_kind_only(std::string_view line, const Result<Json>& strict) {
  Result<Json> lenient = std::unexpected(Error{});
  const Json* object = strict ? &*strict : nullptr;
  if (!strict) {
    // Repeated keys do not matter unless "type" is one of them.
    lenient = json_parse(line);
    if (!lenient || !lenient->is_object()) return std::nullopt;
    int types = 0;
    Json::parser_callback_t count_types = [&types](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1 && parsed == "type") ++types;
      return event == Json::parse_event_t::key;  // the values are not wanted again
    };
    const Json discarded = Json::parse(line, count_types, false);
    if (types > 1) return std::nullopt;
    object = &*lenient;
  }
  if (!object->is_object()) return std::nullopt;
  const Json& type = json_member(*object, "type");
  if (type.is_string()) return std::optional<std::string>(type.get<std::string>());
  if (type.is_null()) return std::optional<std::string>();
  return std::nullopt;
}

}  // namespace

void claude_compact_note(ParsedSessionLog& d, const Json& rec) {
  if (json_text_member(rec, "subtype").value_or("") != "compact_boundary") return;
  const Json& meta = json_member(rec, "compactMetadata");
  Json note = Json::object();
  note["kind"] = "compacted";
  note["trigger"] = meta.is_object() ? json_member(meta, "trigger") : Json(nullptr);
  note["pre"] = meta.is_object() ? json_member(meta, "preTokens") : Json(nullptr);
  note["post"] = meta.is_object() ? json_member(meta, "postTokens") : Json(nullptr);
  if (meta.is_object()) {
    const Json& post = json_member(meta, "postTokens");
    if (post.is_number_integer() && post.get<int64_t>() > 0 && !(post.is_number_unsigned() && post.get<uint64_t>() > INT64_MAX))
      d.context_tokens = post.get<uint64_t>();
  }
  d.messages.push_back({json_dump(note), json_text_member(rec, "uuid").value_or(""), json_text_member(rec, "timestamp"),
                        "note", 0});
}

std::optional<int64_t> claude_input_tokens(const Json& usage) {
  int64_t sum = 0;
  for (std::string_view key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
    std::optional<int64_t> n = json_int64(json_member(usage, key));
    if (!n) continue;
    // Counts near the limits of the type must not wrap round into a small or negative sum.
    if (__builtin_add_overflow(sum, *n, &sum)) {
      sum = *n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  if (sum > 0) return sum;
  return std::nullopt;
}

std::vector<LogStep> claude_tool_step(std::string_view name, const Json& input) {
  auto make = [&](StepKind kind, const char* key) {
    return std::vector<LogStep>{step_lines_make(kind, name, transcript_input_text(input, key))};
  };
  if (name == "Bash" || name == "PowerShell") return make(StepKind::command, "command");
  if (name == "Edit") {
    auto steps = make(StepKind::edit, "file_path");
    auto [a, r] = line_change_counts(transcript_input_text(input, "old_string"), transcript_input_text(input, "new_string"));
    steps[0].added = a;
    steps[0].removed = r;
    return steps;
  }
  if (name == "MultiEdit") {
    auto steps = make(StepKind::edit, "file_path");
    const Json& edits = json_member(input, "edits");
    if (edits.is_array()) {
      for (const auto& e : edits) {
        auto [a, r] = line_change_counts(transcript_input_text(e, "old_string"), transcript_input_text(e, "new_string"));
        steps[0].added += a;
        steps[0].removed += r;
      }
    }
    return steps;
  }
  if (name == "Write") {
    auto steps = make(StepKind::edit, "file_path");
    steps[0].added = text_line_count(transcript_input_text(input, "content"));
    return steps;
  }
  if (name == "NotebookEdit") return make(StepKind::edit, "notebook_path");
  if (name == "Read") return make(StepKind::read, "file_path");
  if (name == "LS") return make(StepKind::read, "path");
  if (name == "Grep" || name == "Glob") return make(StepKind::search, "pattern");
  if (name == "WebFetch") return make(StepKind::web, "url");
  if (name == "WebSearch") return make(StepKind::web, "query");
  if (name == "Task" || name == "Agent") {
    return make(StepKind::task, transcript_input_text(input, "description").empty() ? "prompt" : "description");
  }
  if (name == "Skill") return make(StepKind::tool, "skill");
  static constexpr std::string_view kNoStep[] = {
      "TodoWrite", "TodoRead",  "KillShell",  "KillBash",   "BashOutput", "TaskCreate",    "TaskUpdate",   "TaskGet",
      "TaskList",  "TaskStop",  "TaskOutput", "ToolSearch", "Monitor",    "EnterPlanMode", "ExitPlanMode", "AskUserQuestion"};
  for (auto n : kNoStep)
    if (name == n) return {};
  return {step_lines_make(StepKind::tool, name, tool_name_display(name))};
}

void claude_transcript_line_read(ClaudeTranscriptRead& r, std::string_view line) {
  ParsedSessionLog& d = r.log;
  auto strict = json_parse_strict(line);
  if (!strict || !transcript_record_ok(*strict)) {
    if (auto type = transcript_kind_only(line, strict)) {
      unknown_kind_count(d, "shape:" + type->value_or("?"));
      return;
    }
    ++d.bad_lines;
    return;
  }
  const Json& rec = *strict;
  if (!d.native_id) d.native_id = json_text_member(rec, "sessionId");
  if (transcript_flag(rec, "isSidechain") != r.want_sidechain) return;
  if (!d.cwd) d.cwd = json_text_member(rec, "cwd");
  if (!d.entrypoint) d.entrypoint = json_text_member(rec, "entrypoint");
  if (auto ts = json_text_member(rec, "timestamp")) {
    if (r.from_start && !d.started_at) d.started_at = *ts;
    d.last_activity = *ts;
  }
  const std::string type = json_text_member(rec, "type").value_or("");
  const Json& msg = json_member(rec, "message");
  if (type == "user") {
    if (msg.is_object()) transcript_user_line(r, rec, msg);
  } else if (type == "assistant") {
    if (msg.is_object()) transcript_assistant_line(r, rec, msg);
  } else if (type == "system") {
    claude_compact_note(d, rec);
  } else if (type == "summary") {
    session_title_offer(d, json_text_member(rec, "summary"), 1);
  } else if (type == "ai-title") {
    session_title_offer(d, json_text_member(rec, "aiTitle"), 1);
  } else if (type == "agent-name") {
    session_title_offer(d, json_text_member(rec, "agentName"), 2);
  } else if (type == "custom-title") {
    session_title_offer(d, json_text_member(rec, "customTitle"), 3);
  } else if (type == "last-prompt") {
    if (auto p = json_text_member(rec, "lastPrompt")) {
      std::string cleaned = prompt_text_clean(*p);
      if (!cleaned.empty() && !d.last_prompt) d.last_prompt = std::move(cleaned);
    }
  } else if (!transcript_kind_ignored(type)) {
    unknown_kind_count(d, type);
  }
}

Result<ParsedSessionLog> claude_session_log_read(const std::string& path, uint64_t offset, OpenTools open_tools,
                                                 bool want_sidechain) {
  ClaudeTranscriptRead r;
  const uint64_t start = log_start_offset(path, offset);
  r.log.restarted = start != offset;
  if (!r.log.restarted) r.log.open_tools = std::move(open_tools);
  r.want_sidechain = want_sidechain;
  r.from_start = start == 0;
  offset = start;
  auto done = log_lines_read(path, offset, [&](std::string_view line, uint64_t) {
    claude_transcript_line_read(r, line);
  });
  if (!done) return std::unexpected(done.error());
  r.log.offset = done->end;
  return std::move(r.log);
}

}  // namespace tv
