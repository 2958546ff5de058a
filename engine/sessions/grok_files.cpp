// Grok session files. See session_files.h.
#include "engine/sessions/grok_files.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/sessions/log_lines.h"
#include "engine/sessions/prompt_clean.h"
#include "engine/sessions/records.h"
#include "engine/sessions/step_lines.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

// The key inside an update's "_meta" under which Grok names the tool of a call.
constexpr const char* kGrokToolMetaKey = "x.ai/tool";

std::optional<std::string> grok_text_filled(const Json& o, const char* key) {
  auto t = json_text_member(o, key);
  if (!t || text_trim(*t).empty()) return std::nullopt;
  return t;
}

std::string grok_first_text(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto t = json_text_member(o, k); t && !t->empty()) return *t;
  return {};
}

std::optional<int64_t> grok_int(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<int64_t>();
}

std::optional<int64_t> grok_line_ms(const Json& j) {
  const Json& params = json_member(j, "params");
  if (auto ms = grok_int(json_member(json_member(params, "_meta"), "agentTimestampMs"))) return ms;
  if (auto ms = grok_int(json_member(json_member(json_member(params, "update"), "_meta"), "agentTimestampMs"))) return ms;
  if (auto s = grok_int(json_member(j, "timestamp")); s && *s < INT64_MAX / 1000 && *s > INT64_MIN / 1000) return *s * 1000;
  return std::nullopt;
}

int grok_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct GrokRead {
  ParsedSessionLog log;

  void line(std::string_view text) {
    auto parsed = json_parse(text);
    if (!parsed) {
      ++log.bad_lines;
      return;
    }
    const Json& j = *parsed;
    const Json& params = json_member(j, "params");
    const Json& update = json_member(params, "update");
    std::optional<std::string> ts;
    if (auto ms = grok_line_ms(j); ms && *ms >= -62135596800000 && *ms <= 253402300799999) {
      ts = utc_text_from_ms(*ms);
      if (!log.started_at) log.started_at = ts;
      log.last_activity = ts;
    }
    for (const Json* meta : {&json_member(update, "_meta"), &json_member(params, "_meta")}) {
      if (auto n = grok_int(json_member(*meta, "totalTokens"))) {
        if (*n > 0) log.context_tokens = static_cast<uint64_t>(*n);
        break;
      }
    }
    const Json& kind_v = json_member(update, "sessionUpdate");
    if (!kind_v.is_string()) {
      unknown_kind_count(log, json_text_member(j, "method").value_or(""));
      return;
    }
    const std::string kind = kind_v.get<std::string>();
    if (kind == "user_message_chunk") {
      std::string t = prompt_text_clean(acp_content_text(json_member(update, "content")));
      if (auto m = json_text_member(json_member(update, "_meta"), "modelId")) log.model = *m;
      if (t.empty()) return;
      open_asks_drop(log);
      log.tail = TailKind::user_prompt;
      std::string p = text_cut_chars(t, kSessionPromptMost);
      if (!log.first_prompt) log.first_prompt = p;
      log.last_prompt = std::move(p);
      log.messages.push_back({text_cut_chars(t, kSessionMessageMost), "", ts, "user", 0});
    } else if (kind == "agent_message_chunk") {
      std::string t(text_trim(acp_content_text(json_member(update, "content"))));
      if (t.empty()) return;
      log.last_text = text_cut_chars(t, kSessionPromptMost);
      log.tail = TailKind::assistant_busy;
      log.messages.push_back({text_cut_chars(t, kSessionMessageMost), "", ts, "assistant", 0});
    } else if (kind == "tool_call") {
      std::string call_id = json_text_member(update, "toolCallId").value_or("");
      std::string name = grok_tool_name(update);
      const Json& raw = json_member(update, "rawInput");
      for (auto& step : grok_tool_steps(name, raw)) {
        step.call_id = call_id;
        step.ts = ts;
        step.after_seq = log.messages.size();
        log.steps.push_back(std::move(step));
      }
      if (name == "write" || name == "search_replace") {
        if (auto p = json_text_member(raw, "file_path")) log.file_writes.push_back({*p, name, call_id, ts});
      }
      if (!call_id.empty()) {
        if (name == "ask_user_question") {
          log.open_tools["ask:" + call_id] = OpenTool{"AskUserQuestion", json_dump(raw)};
        } else {
          log.open_tools[call_id] = OpenTool{name, std::nullopt};
        }
      }
      log.tail = TailKind::assistant_busy;
    } else if (kind == "tool_call_update") {
      std::string status = json_text_member(update, "status").value_or("");
      if (status != "completed" && status != "failed") return;
      std::string call_id = json_text_member(update, "toolCallId").value_or("");
      log.open_tools.erase(call_id);
      log.open_tools.erase("ask:" + call_id);
      log.tool_results.push_back({call_id, status == "failed"});
      log.tail = TailKind::tool_result;
    } else if (kind == "turn_completed") {
      log.open_tools.clear();
      log.tail = TailKind::assistant_end;
    } else if (kind == "plan" || kind == "usage_update" || kind == "session_recap" || kind == "model_changed" ||
               kind == "hook_execution" || kind == "background_tasks" || kind == "agent_thought_chunk" ||
               kind == "session_info_update" || kind == "current_mode_update" || kind == "config_option_update" ||
               kind == "available_commands_update") {
    } else {
      unknown_kind_count(log, kind);
    }
  }
};

}  // namespace

GrokSessionSummary grok_summary_read(const std::string& log_path) {
  GrokSessionSummary out;
  fs::path folder = fs::path(log_path).parent_path();
  if (folder.empty()) return out;
  auto text = text_file_read((folder / "summary.json").string());
  if (!text || !*text) return out;
  auto j = json_parse(**text);
  if (!j || !j->is_object()) return out;
  out.cwd = json_text_member(json_member(*j, "info"), "cwd");
  for (const char* k : {"title", "generated_title", "session_summary"}) {
    if (auto t = grok_text_filled(*j, k)) {
      out.title = t;
      break;
    }
  }
  const Json& manual = json_member(*j, "title_is_manual");
  out.title_is_manual = manual.is_boolean() && manual.get<bool>();
  out.current_model_id = grok_text_filled(*j, "current_model_id");
  out.reasoning_effort = grok_text_filled(*j, "reasoning_effort");
  out.created_at = grok_text_filled(*j, "created_at");
  out.session_kind = grok_text_filled(*j, "session_kind");
  out.parent_session_id = grok_text_filled(*j, "parent_session_id");
  return out;
}

std::string grok_session_cwd(const std::string& log_path) {
  fs::path project = fs::path(log_path).parent_path().parent_path();
  if (project.empty() || !project.has_filename()) return {};
  if (auto t = text_file_read((project / ".cwd").string()); t && *t) return std::string(text_trim(**t));
  std::string name = project.filename().string();
  std::string bytes;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      // Exactly two hexadecimal digits make a byte; anything else (a sign, a blank) stays text.
      int hi = grok_hex_digit(name[i + 1]), lo = grok_hex_digit(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += name[i];
  }
  return utf8_lossy(bytes);
}

std::string grok_tool_name(const Json& update) {
  const Json& tool = json_member(json_member(update, "_meta"), kGrokToolMetaKey);
  if (auto n = json_text_member(tool, "name")) return *n;
  if (auto t = json_text_member(update, "title")) return *t;
  return "tool";
}

std::string acp_content_text(const Json& content) {
  if (auto t = json_text_member(content, "text")) return *t;
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : content) {
    auto t = json_text_member(item, "text");
    if (!t) t = json_text_member(json_member(item, "content"), "text");
    if (!t) continue;
    if (!first) out += '\n';
    out += *t;
    first = false;
  }
  return out;
}

std::vector<LogStep> grok_tool_steps(std::string_view name, const Json& raw) {
  auto one = [&](StepKind kind, std::string_view detail) { return std::vector<LogStep>{step_lines_make(kind, name, detail)}; };
  if (name == "run_terminal_command") return one(StepKind::command, grok_first_text(raw, {"command"}));
  if (name == "write") {
    auto steps = one(StepKind::edit, grok_first_text(raw, {"file_path"}));
    steps[0].added = text_line_count(json_text_member(raw, "content").value_or(""));
    return steps;
  }
  if (name == "search_replace") {
    auto steps = one(StepKind::edit, grok_first_text(raw, {"file_path"}));
    auto [a, r] = line_change_counts(json_text_member(raw, "old_string").value_or(""), json_text_member(raw, "new_string").value_or(""));
    steps[0].added = a;
    steps[0].removed = r;
    return steps;
  }
  if (name == "read_file") return one(StepKind::read, grok_first_text(raw, {"target_file", "file_path", "path"}));
  if (name == "list_dir") return one(StepKind::read, grok_first_text(raw, {"target_directory", "path", "dir"}));
  if (name == "grep" || name == "file_search" || name == "codebase_search" || name == "glob_file_search")
    return one(StepKind::search, grok_first_text(raw, {"pattern", "query", "glob_pattern"}));
  if (name == "web_search") return one(StepKind::web, grok_first_text(raw, {"query", "search_term"}));
  if (name == "web_fetch") return one(StepKind::web, grok_first_text(raw, {"url"}));
  if (name == "spawn_subagent") return one(StepKind::task, grok_first_text(raw, {"description", "prompt", "task"}));
  if (name == "use_tool") {
    std::string inner = grok_first_text(raw, {"tool_name", "name", "tool"});
    return one(StepKind::tool, tool_name_display(inner.empty() ? "use_tool" : inner));
  }
  static constexpr std::string_view kNoStep[] = {
      "monitor",          "todo_write",       "send_feedback",    "search_tool",           "enter_plan_mode",
      "exit_plan_mode",   "scheduler_list",   "scheduler_create", "scheduler_delete",      "ask_user_question",
      "kill_command_or_subagent", "get_command_or_subagent_output"};
  for (auto n : kNoStep)
    if (name == n) return {};
  return one(StepKind::tool, tool_name_display(name));
}

Result<ParsedSessionLog> grok_session_log_read(const std::string& path, uint64_t offset, OpenTools open_tools) {
  GrokRead r;
  const uint64_t start = log_start_offset(path, offset);
  r.log.restarted = start != offset;
  if (!r.log.restarted) r.log.open_tools = std::move(open_tools);
  fs::path p(path);
  r.log.native_id = p.parent_path().filename().string();
  const GrokSessionSummary summary = grok_summary_read(path);
  std::string cwd = grok_session_cwd(path);
  if (!cwd.empty() && fs::path(cwd).is_absolute()) {
    r.log.cwd = cwd;
  } else if (summary.cwd) {
    r.log.cwd = summary.cwd;
  } else if (!cwd.empty()) {
    r.log.cwd = cwd;
  }
  if (summary.title) {
    r.log.title = text_cut_chars(*summary.title, 200);
    r.log.title_rank = summary.title_is_manual ? 3 : 1;
  }
  r.log.model = summary.current_model_id;
  r.log.effort = summary.reasoning_effort;
  const std::string kind = summary.session_kind.value_or("");
  r.log.entrypoint = kind.find("sub") != std::string::npos ? "grok_subagent" : kind == "headless" ? "grok_exec" : "grok";
  if (start == 0) r.log.started_at = summary.created_at;
  auto done = log_lines_read(path, start, [&](std::string_view line, uint64_t) { r.line(line); });
  if (!done) return std::unexpected(done.error());
  r.log.offset = done->end;
  return std::move(r.log);
}

}  // namespace tv
