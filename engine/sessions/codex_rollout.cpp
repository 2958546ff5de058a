// Codex rollout files. See rollout.h.
#include "engine/sessions/codex_rollout.h"

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/sessions/heartbeat.h"
#include "engine/sessions/log_lines.h"
#include "engine/sessions/prompt_clean.h"
#include "engine/sessions/records.h"
#include "engine/sessions/step_lines.h"

namespace tv {

namespace {

constexpr std::string_view kHistoryHeader = "The following is the Codex agent history";

struct RolloutBlock {
  std::string_view opener, closer;
};
constexpr RolloutBlock kContextBlocks[] = {
    {"# AGENTS.md instructions", "</INSTRUCTIONS>"},
    {"<environment_context>", "</environment_context>"},
    {"<user_instructions>", "</user_instructions>"},
    {"<in-app-browser-context", "</in-app-browser-context>"},
};

std::string rollout_text(const Json& o, const char* key) {
  const Json& v = json_member(o, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The member's text without a copy: the view lives as long as the JSON value, so trimming
// it never leaves a view into a destroyed temporary.
std::string_view rollout_text_view(const Json& o, const char* key) {
  const Json& v = json_member(o, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

std::string_view rollout_trim_start(std::string_view s) {
  std::string_view t = text_trim(s);
  // text_trim trims both ends; keep the end as it was.
  return t.empty() ? t : s.substr(static_cast<size_t>(t.data() - s.data()));
}

bool rollout_hex36(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool rollout_history_is(std::string_view lead) {
  return lead.size() >= kHistoryHeader.size() && lead.starts_with(kHistoryHeader);
}

std::string codex_last_text(std::string_view text) {
  // An automation's decision block: its message (else the decision) is what it said.
  if (auto hb = heartbeat_decision_read(text)) {
    const std::string& said = hb->message && !hb->message->empty() ? *hb->message : *hb->decision;
    return text_cut_chars(said, kSessionPromptMost);
  }
  return text_cut_chars(text, kSessionPromptMost);
}

struct RolloutPictures {
  uint32_t count = 0;
  std::string paths;
  void add_path(std::string_view p) {
    if (!paths.empty()) paths += '\n';
    paths += p;
  }
};

RolloutPictures rollout_user_pictures(const Json& content) {
  RolloutPictures out;
  if (!content.is_array()) return out;
  for (const auto& item : content) {
    std::string type = rollout_text(item, "type");
    if (type == "image" || type == "local_image" || type == "input_image") {
      ++out.count;
      if (auto p = json_text_member(item, "path")) out.add_path(*p);
      continue;
    }
    std::string_view t = text_trim(rollout_text_view(item, "text"));
    if (t.size() < 20 || !t.starts_with("<image name=[Image #")) continue;
    size_t at = t.find("path=\"");
    if (at == std::string_view::npos) continue;
    std::string_view rest = t.substr(at + 6);
    if (rest.size() >= 2 && rest.ends_with("\">")) out.add_path(rest.substr(0, rest.size() - 2));
  }
  return out;
}

std::string codex_user_content_text(const Json& content) {
  if (!content.is_array()) return codex_content_text(content, "input_text", "text");
  Json kept = Json::array();
  for (const auto& item : content) {
    std::string_view t = text_trim(rollout_text_view(item, "text"));
    if (t == "</image>" || t.starts_with("<image name=[Image #")) continue;
    kept.push_back(item);
  }
  return codex_content_text(kept, "input_text", "text");
}


// ---- One read ----

struct RolloutRead {
  ParsedSessionLog log;
  bool from_start = false;
  bool meta_seen = false;

  void reset_mark() { log.cursor = UserCursor{}; }

  void agent_message(std::string_view text, const std::optional<std::string>& ts) {
    std::string_view t = text_trim(text);
    if (t.empty()) return;
    log.last_text = codex_last_text(t);
    log.messages.push_back({text_cut_chars(t, kSessionMessageMost), "", ts, "assistant", 0});
  }

  void codex_user_message_add(const std::string& text, const std::optional<std::string>& ts,
                              const RolloutPictures& pics, std::string_view id, std::string_view reported_by) {
    std::string_view lead = rollout_trim_start(text);
    // A history handed into the session is kept whole; anything else loses Codex's blocks.
    std::string body = rollout_history_is(lead) ? text : codex_context_blocks(text);
    if (body.empty()) {
      if (pics.count == 0) return;
      std::string key(1, '\0');
      key += pics.paths.empty() ? std::to_string(pics.count) + " " + (ts ? ts->substr(0, 19) : std::string())
                                : pics.paths;
      if (codex_user_repeat_check(log.cursor, key, id, reported_by)) return;
      open_asks_drop(log);
      log.tail = TailKind::user_prompt;
      log.messages.push_back({"", "", ts, "user", pics.count});
      return;
    }
    if (codex_user_repeat_check(log.cursor, body, id, reported_by)) return;
    // A message that holds only blocks, a handed-in history or an automation's prompt is
    // shown, but starts no turn of the person's.
    std::string_view u = rollout_trim_start(body);
    const bool plain = !u.empty() && (codex_context_blocks(u).empty() || rollout_history_is(u) ||
                                      heartbeat_prompt_parse(u).has_value());
    if (plain) {
      log.messages.push_back({text_cut_chars(body, kSessionMessageMost), "", ts, "user", 0});
      return;
    }
    open_asks_drop(log);
    log.tail = TailKind::user_prompt;
    std::string p = text_cut_chars(body, kSessionPromptMost);
    if (!log.first_prompt) log.first_prompt = p;
    log.last_prompt = std::move(p);
    log.messages.push_back({text_cut_chars(body, kSessionMessageMost), "", ts, "user", pics.count});
  }

  void open_ask(const Json& payload, const std::string& type, std::string name, std::optional<std::string> input) {
    std::string key = json_text_member(payload, "call_id").value_or(json_text_member(payload, "id").value_or(type));
    log.open_tools["ask:" + key] = OpenTool{std::move(name), std::move(input)};
  }

  void tool_call(const Json& payload, const std::string& type, const std::optional<std::string>& ts) {
    reset_mark();
    std::string call_id = json_text_member(payload, "call_id").value_or(rollout_text(payload, "id"));
    for (auto& step : codex_tool_steps(payload)) {
      step.call_id = call_id;
      step.ts = ts;
      step.after_seq = log.messages.size();
      if (step.kind == StepKind::edit && !step.detail.empty())
        log.file_writes.push_back({step.detail, step.name, call_id, ts});
      log.steps.push_back(std::move(step));
    }
    if (type == "web_search_call") return;
    if (auto id = json_text_member(payload, "call_id")) {
      log.open_tools[*id] = OpenTool{json_text_member(payload, "name").value_or(type), std::nullopt};
    }
    log.tail = TailKind::assistant_busy;
  }

  void tool_result(const Json& payload, const std::optional<std::string>& ts, uint64_t at) {
    if (auto id = json_text_member(payload, "call_id")) {
      log.open_tools.erase(*id);
      log.open_tools.erase("ask:" + *id);
    }
    for (auto& step : codex_output_images(payload, at)) {
      step.ts = ts;
      step.after_seq = log.messages.size();
      log.steps.push_back(std::move(step));
    }
    log.tail = TailKind::tool_result;
  }

  void event(const Json& payload, const std::string& type, const std::optional<std::string>& ts) {
    if (type == "task_started") {
      reset_mark();
      log.tail = TailKind::assistant_busy;
    } else if (type == "turn_aborted" || type == "task_complete") {
      reset_mark();
      log.open_tools.clear();
      log.tail = TailKind::assistant_end;
      std::string_view last = text_trim(rollout_text_view(payload, "last_agent_message"));
      if (!last.empty()) log.last_text = codex_last_text(last);
    } else if (type == "user_message") {
      RolloutPictures pics;
      const Json& images = json_member(payload, "images");
      if (images.is_array()) pics.count += static_cast<uint32_t>(images.size());
      const Json& local = json_member(payload, "local_images");
      if (local.is_array()) {
        for (const auto& p : local) {
          if (!p.is_string()) continue;
          ++pics.count;
          pics.add_path(p.get<std::string>());
        }
      }
      codex_user_message_add(prompt_text_clean(rollout_text(payload, "message")), ts, pics, "", "event");
    } else if (type == "item_completed") {
      const Json& item = json_member(payload, "item");
      std::string item_type = rollout_text(item, "type");
      if (item_type == "AgentMessage") {
        reset_mark();
        std::string id = rollout_text(item, "id");
        if (id.size() >= 5 && id.starts_with("call_")) agent_message(codex_content_text(json_member(item, "content"), "text", "Text"), ts);
      } else if (item_type == "UserMessage") {
        const Json& content = json_member(item, "content");
        codex_user_message_add(prompt_text_clean(codex_content_text(content, "text", "input_text")), ts,
                     rollout_user_pictures(content), rollout_text(item, "id"), "item");
      }
    } else if (type.find("approval_request") != std::string::npos) {
      open_ask(payload, type, "PermissionRequest", std::nullopt);
    } else if (type == "request_user_input") {
      open_ask(payload, type, "AskUserQuestion", json_dump(payload));
    } else if (type == "token_count") {
      if (auto info = codex_token_info(payload)) log.context_tokens = static_cast<uint64_t>(info->first);
    } else if (type == "agent_message") {
      reset_mark();
    } else if (type == "item_started" || type == "agent_reasoning" || type == "thread_goal_updated" ||
               type == "thread_settings_applied") {
    } else {
      unknown_kind_count(log, "event_msg/" + type);
    }
  }

  void response(const Json& payload, const std::string& type, const std::optional<std::string>& ts, uint64_t at) {
    if (type == "message") {
      std::string role = rollout_text(payload, "role");
      const Json& content = json_member(payload, "content");
      if (role == "user") {
        std::string text = prompt_text_clean(codex_user_content_text(content));
        if (!text.empty() && text.starts_with("<") && !heartbeat_prompt_parse(text)) return;
        codex_user_message_add(text, ts, rollout_user_pictures(content), rollout_text(payload, "id"), "response");
      } else if (role == "assistant") {
        reset_mark();
        agent_message(codex_content_text(content, "output_text", "text"), ts);
      }
    } else if (type == "reasoning") {
    } else if (type == "agent_message") {
      reset_mark();
      auto m = json_text_member(payload, "message");
      agent_message(m ? *m : codex_content_text(json_member(payload, "content"), "output_text", "text"), ts);
    } else if (type == "function_call" || type == "custom_tool_call" || type == "local_shell_call" ||
               type == "web_search_call") {
      tool_call(payload, type, ts);
    } else if (type == "function_call_output" || type == "custom_tool_call_output" ||
               type == "local_shell_call_output") {
      tool_result(payload, ts, at);
    } else {
      unknown_kind_count(log, type.empty() ? std::string("response_item") : "response_item/" + type);
    }
  }

  void line(std::string_view text, uint64_t at) {
    auto parsed = json_parse(text);
    if (!parsed) {
      ++log.bad_lines;
      return;
    }
    const Json& j = *parsed;
    std::optional<std::string> ts = json_text_member(j, "timestamp");
    if (ts) {
      if (!log.started_at && from_start) log.started_at = *ts;
      log.last_activity = *ts;
    }
    const std::string type = rollout_text(j, "type");
    const Json& payload = json_member(j, "payload");
    const std::string ptype = rollout_text(payload, "type");
    if (type == "session_meta") {
      if (from_start && meta_seen) return;
      meta_seen = true;
      if (auto cwd = json_text_member(payload, "cwd")) log.cwd = *cwd;
      log.entrypoint = codex_session_origin(payload);
      if (auto t = json_text_member(payload, "timestamp")) log.started_at = *t;
    } else if (type == "turn_context") {
      if (!log.cwd) log.cwd = json_text_member(payload, "cwd");
      if (auto m = json_text_member(payload, "model")) log.model = *m;
      if (auto e = json_text_member(payload, "effort"); e && !text_trim(*e).empty()) log.effort = std::string(text_trim(*e));
    } else if (type == "event_msg") {
      event(payload, ptype, ts);
    } else if (type == "response_item") {
      response(payload, ptype, ts, at);
    } else if (type == "compacted" || type == "world_state" || type == "token_usage_record" ||
               type == "inter_agent_communication_metadata") {
    } else {
      unknown_kind_count(log, ptype.empty() ? type : type + "/" + ptype);
    }
  }
};

}  // namespace

std::optional<std::pair<int64_t, std::optional<int64_t>>> codex_token_info(const Json& payload) {
  const Json& info = json_member(payload, "info");
  const Json& input = json_member(json_member(info, "last_token_usage"), "input_tokens");
  if (!input.is_number_integer()) return std::nullopt;
  if (input.is_number_unsigned() && input.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  int64_t n = input.get<int64_t>();
  if (n <= 0) return std::nullopt;
  std::optional<int64_t> window;
  const Json& w = json_member(info, "model_context_window");
  if (w.is_number_integer() && w.get<int64_t>() > 0) window = w.get<int64_t>();
  return std::make_pair(n, window);
}

std::optional<std::string> codex_session_id_from_file(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  size_t dot = name.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (stem.size() < 36) return std::nullopt;
  std::string_view tail = stem.substr(stem.size() - 36);
  // The id must start on a character boundary: not in the middle of a multi-byte one.
  if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) return std::nullopt;
  if (!rollout_hex36(tail)) return std::nullopt;
  return std::string(tail);
}

std::optional<std::string> codex_session_origin(const Json& payload) {
  const Json& source = json_member(payload, "source");
  std::string thread_source = rollout_text(payload, "thread_source");
  if (json_member(payload, "parent_thread_id").is_string() ||
      (source.is_object() && json_member(source, "subagent").is_object()) || thread_source == "subagent" ||
      thread_source.starts_with("guardian"))
    return std::string("codex_subagent");
  if (auto o = json_text_member(payload, "originator")) return o;
  if (source.is_string()) return source.get<std::string>();
  return std::nullopt;
}

std::optional<Json> codex_session_meta_read(const std::string& path) {
  constexpr size_t kMetaMost = 4 * 1024 * 1024;
  auto line = file_first_line_read(path, kMetaMost);
  if (!line) return std::nullopt;
  auto j = json_parse(text_trim(*line));
  if (!j || !j->is_object() || rollout_text(*j, "type") != "session_meta") return std::nullopt;
  return json_member(*j, "payload");
}

std::string codex_content_text(const Json& content, std::string_view type_a, std::string_view type_b) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : content) {
    std::string type = rollout_text(item, "type");
    if (type != type_a && type != type_b) continue;
    const Json& t = json_member(item, "text");
    if (!t.is_string()) continue;
    if (!first) out += '\n';
    out += t.get<std::string>();
    first = false;
  }
  return out;
}

std::string codex_context_blocks(std::string_view text) {
  std::string_view s = rollout_trim_start(text);
  const RolloutBlock* block = nullptr;
  for (const auto& b : kContextBlocks)
    if (s.starts_with(b.opener)) block = &b;
  if (!block) return std::string(s);
  while (block) {
    size_t close = s.find(block->closer);
    if (close == std::string_view::npos) return {};
    s = rollout_trim_start(s.substr(close + block->closer.size()));
    block = nullptr;
    for (const auto& b : kContextBlocks)
      if (s.starts_with(b.opener)) block = &b;
  }
  if (s.starts_with("## My request:")) s = rollout_trim_start(s.substr(14));
  return std::string(s);
}

bool codex_user_repeat_check(UserCursor& mark, std::string_view text, std::string_view id, std::string_view reported_by) {
  const std::string h = sha256_hex(text);
  if (id.starts_with("msg_")) id.remove_prefix(4);
  auto has = [](const std::vector<std::string>& list, std::string_view v) {
    for (const auto& x : list)
      if (x == v) return true;
    return false;
  };
  const bool id_seen = !id.empty() && has(mark.ids, id);
  bool repeat = h == mark.mark ? !(has(mark.copies, reported_by) && !id_seen) : id_seen;
  if (repeat) {
    if (!has(mark.copies, reported_by)) mark.copies.emplace_back(reported_by);
    if (!id.empty() && !has(mark.ids, id)) mark.ids.emplace_back(id);
    return true;
  }
  mark = UserCursor{h, id.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(id)},
                    {std::string(reported_by)}};
  return false;
}

std::string codex_shell_command_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return {};
  std::vector<std::string> items;
  for (const auto& v : value)
    if (v.is_string()) items.push_back(v.get<std::string>());
  if (items.size() >= 3) {
    const std::string& flag = items[items.size() - 2];
    if (flag == "-lc" || ascii_iequal(flag, "-command")) return items.back();
  }
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out;
}

std::vector<LogStep> codex_tool_steps(const Json& payload) {
  const std::string type = rollout_text(payload, "type");
  const std::string name = rollout_text(payload, "name");
  const std::string ns = rollout_text(payload, "namespace");
  Json args;
  if (auto a = json_text_member(payload, "arguments")) {
    auto parsed = json_parse(*a);
    if (parsed) args = std::move(*parsed);
  }
  auto one = [](StepKind kind, std::string_view n, std::string_view detail) {
    return std::vector<LogStep>{step_lines_make(kind, n, detail)};
  };
  if (type == "web_search_call") return one(StepKind::web, "web_search", rollout_text(json_member(payload, "action"), "query"));
  if (type == "custom_tool_call" && name == "exec") return exec_script_steps(rollout_text(payload, "input"));
  if (type == "custom_tool_call" && name == "apply_patch") return patch_steps("apply_patch", rollout_text(payload, "input"));
  if (type == "local_shell_call")
    return one(StepKind::command, "shell", codex_shell_command_text(json_member(json_member(payload, "action"), "command")));
  if (name == "shell" || name == "exec_command" || name == "shell_command") {
    const Json& cmd = json_member(args, "cmd");
    return one(StepKind::command, name, codex_shell_command_text(cmd.is_string() ? cmd : json_member(args, "command")));
  }
  if (name == "view_image") return one(StepKind::read, "view_image", rollout_text(args, "path"));
  if (name == "apply_patch") {
    auto input = json_text_member(args, "input");
    return patch_steps("apply_patch", input ? *input : rollout_text(args, "patch"));
  }
  if (ns == "clock") return {};
  if (ns == "collaboration" && name == "spawn_agent") return one(StepKind::task, "spawn_agent", rollout_text(args, "task_name"));
  if (ns == "mcp__cua_repl" || ns == "mcp__node_repl") {
    auto title = json_text_member(args, "title");
    return one(StepKind::tool, name, title ? *title : ns);
  }
  if (ns == "collaboration") return {};
  if (name.empty() || name == "wait" || name == "update_plan" || name == "write_stdin" || name == "request_user_input" ||
      name == "request_user_input_async")
    return {};
  return one(StepKind::tool, name, tool_name_display(name));
}

std::vector<LogStep> codex_output_images(const Json& payload, uint64_t offset) {
  std::vector<LogStep> out;
  const Json& output = json_member(payload, "output");
  if (!output.is_array()) return out;
  size_t index = 0;
  for (const auto& item : output) {
    if (rollout_text(item, "type") != "input_image") continue;
    std::string url = rollout_text(item, "image_url");
    if (url.size() < 11 || !url.starts_with("data:image/")) continue;
    out.push_back(step_lines_make(StepKind::image, "image", std::to_string(offset) + ":" + std::to_string(index++)));
  }
  return out;
}

Result<uint64_t> codex_rollout_read(const std::string& path, uint64_t start, bool from_start, ParsedSessionLog& log) {
  RolloutRead r;
  r.log = std::move(log);
  r.from_start = from_start;
  auto done = log_lines_read(path, start, [&](std::string_view line, uint64_t at) { r.line(line, at); });
  log = std::move(r.log);
  if (!done) return std::unexpected(done.error());
  return done->end;
}

Result<ParsedSessionLog> codex_file_parse(const std::string& path, uint64_t offset, OpenTools open_tools,
                                          UserCursor cursor) {
  ParsedSessionLog log;
  const uint64_t start = log_start_offset(path, offset);
  log.restarted = start != offset;
  if (!log.restarted) {
    log.open_tools = std::move(open_tools);
    log.cursor = std::move(cursor);
  }
  log.native_id = codex_session_id_from_file(path);
  auto end = codex_rollout_read(path, start, start == 0, log);
  if (!end) return std::unexpected(end.error());
  log.offset = *end;
  return log;
}

}  // namespace tv
