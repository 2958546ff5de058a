// Codex event bodies and texts; see bodies.h.
#include "engine/agents/codex/bodies.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "engine/base/text.h"

namespace tv {

namespace {

constexpr std::string_view kCodexStopped = "Codex stopped with an error";

std::vector<std::string_view> lines_trimmed(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text_trim(text.substr(start, end - start));
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The first `most` characters (not bytes) of the text.
std::string chars_first(std::string_view text, size_t most) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == most) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::string_view text_or_empty(const Json& v) {
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

Json codex_said_body(std::string_view text, const std::optional<CodexToolUse>& tool) {
  return assistant_body_of("codex", text, tool);
}

Json assistant_body_of(std::string_view model, std::string_view text, const std::optional<CodexToolUse>& tool) {
  Json content = Json::array();
  if (!text.empty()) content.push_back(Json{{"type", "text"}, {"text", std::string(text)}});
  if (tool) {
    Json block = Json::object();
    block["type"] = "tool_use";
    block["id"] = tool->id;
    block["name"] = tool->name;
    block["input"] = tool->input;
    content.push_back(std::move(block));
  }
  Json message = Json::object();
  message["role"] = "assistant";
  message["model"] = std::string(model);
  message["content"] = std::move(content);
  message["stop_reason"] = nullptr;
  Json body = Json::object();
  body["type"] = "assistant";
  body["message"] = std::move(message);
  return body;
}

Json codex_tool_result_body(std::string_view tool_use_id, bool is_error, std::string_view content) {
  Json block = Json::object();
  block["type"] = "tool_result";
  block["tool_use_id"] = std::string(tool_use_id);
  block["is_error"] = is_error;
  block["content"] = std::string(content);
  Json body = Json::object();
  body["type"] = "user";
  body["message"] = Json{{"role", "user"}, {"content", Json::array({std::move(block)})}};
  return body;
}

Json codex_prompt_body(std::string_view prompt_id, std::string_view text) {
  Json body = Json::object();
  body["type"] = "user";
  body["uuid"] = std::string(prompt_id);
  body["message"] = Json{{"role", "user"},
                         {"content", Json::array({Json{{"type", "text"}, {"text", std::string(text)}}})}};
  body["isReplay"] = true;
  return body;
}

Json codex_failed_turn_body(std::string_view result, std::optional<std::string_view> why) {
  Json body = Json::object();
  body["type"] = "result";
  body["subtype"] = "error_during_execution";
  body["is_error"] = true;
  body["result"] = std::string(result);
  body["num_turns"] = 1;
  if (why) body["why"] = std::string(*why);
  return body;
}

Json codex_warned_body(std::string_view cli, std::string_view text) {
  Json body = Json::object();
  body["cli"] = std::string(cli);
  body["text"] = std::string(text);
  return body;
}

std::string codex_log_error_pick(std::string_view text) {
  const auto lines = lines_trimmed(text);
  if (lines.empty()) return {};
  constexpr std::string_view kLevel = " ERROR ";
  std::string_view line = lines.front();
  for (std::string_view l : lines) {
    if (l.find(kLevel) != std::string_view::npos) {
      line = l;
      break;
    }
  }
  if (size_t at = line.find(kLevel); at != std::string_view::npos) line = line.substr(at + kLevel.size());
  // Codex's log puts the module path ("codex_core::exec: ") before its message.
  if (size_t colon = line.find(": "); colon != std::string_view::npos) {
    std::string_view head = line.substr(0, colon);
    if (head.find("::") != std::string_view::npos && head.find(' ') == std::string_view::npos)
      line = line.substr(colon + 2);
  }
  return std::string(line);
}

std::string codex_stderr_gist(std::string_view text) { return chars_first(codex_log_error_pick(text), 400); }

std::string codex_turn_error_text(const Json& error, std::string_view fallback) {
  std::string_view message = text_or_empty(json_member(error, "message"));
  std::string out;
  if (!text_trim(message).empty()) {
    out = std::string(message);
  } else if (!text_trim(fallback).empty()) {
    out = std::string(fallback);
  } else {
    out = std::string(kCodexStopped);
  }
  if (!error.is_object()) return out;
  auto add = [&](const Json& v) {
    std::string_view extra = text_or_empty(v);
    if (text_trim(extra).empty() || out.find(extra) != std::string::npos) return;
    out += "\n\n";
    out += extra;
  };
  add(json_member(error, "additionalDetails"));
  add(json_member(json_member(error, "misalignment"), "detailedExplanation"));
  return out;
}

std::string codex_text_parts_join(const Json& item, std::string_view key) {
  const Json& parts = json_member(item, key);
  if (!parts.is_array()) return {};
  std::string out;
  bool first = true;
  for (const Json& p : parts) {
    if (!p.is_string()) continue;
    if (!first) out += "\n\n";
    out += p.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

std::optional<std::string> codex_service_tier(std::string_view word) {
  std::string_view t = text_trim(word);
  if (t.empty()) return std::nullopt;
  std::string out;
  for (char c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
    out += c;
  }
  if (out == "fast") return "priority";
  return out;
}

std::string request_key_make(std::string_view prefix, uint64_t start, const Json& id) {
  std::string out(prefix);
  out += '-';
  out += std::to_string(start);
  out += '-';
  out += id.is_string() ? id.get<std::string>() : json_dump(id);
  return out;
}

std::optional<std::string> codex_toml_value(std::string_view text, std::string_view key) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    std::string_view bare = text_trim(line);
    if (!bare.empty() && bare.front() == '[') return std::nullopt;  // a table: its keys are not top-level
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text_trim(line.substr(0, eq)) != key) continue;
    std::string_view value = text_trim(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> text_trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = text_trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

CodexToolOutcome codex_mcp_outcome(const Json& item) {
  std::vector<std::string_view> texts;
  if (const Json& content = json_member(json_member(item, "result"), "content"); content.is_array())
    for (const Json& block : content)
      if (const Json& t = json_member(block, "text"); t.is_string()) texts.push_back(t.get_ref<const std::string&>());
  const Json& error = json_member(item, "error");
  CodexToolOutcome out;
  out.is_error = !error.is_null() || json_member(item, "status") == "failed";
  if (out.is_error && texts.empty()) {
    out.content = std::string(text_or_empty(json_member(error, "message")));
    return out;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.content += '\n';
    out.content += texts[i];
  }
  return out;
}

std::string codex_search_query(const Json& item) {
  std::string_view query = text_or_empty(json_member(item, "query"));
  if (query.empty()) query = text_or_empty(json_member(json_member(item, "action"), "query"));
  return std::string(query);
}

std::string codex_search_results(const Json& item) {
  std::string out;
  const Json& list = json_member(item, "results");
  if (!list.is_array()) return out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += "\n\n";
    out += text_or_empty(json_member(list[i], "title"));
    out += '\n';
    out += text_or_empty(json_member(list[i], "url"));
  }
  return out;
}

bool codex_effort_plain(std::string_view effort) {
  if (effort.empty()) return false;
  for (char c : effort) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace tv
