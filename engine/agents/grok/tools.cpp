// Grok's tools and bodies in the studio's shapes; see tools.h.
#include "engine/agents/grok/tools.h"

#include <nlohmann/json.hpp>

namespace tv {

namespace {

Json grok_copied(const Json& raw, std::string_view key) {
  if (!raw.is_object()) return nullptr;
  auto it = raw.find(key);
  return it == raw.end() ? Json(nullptr) : *it;
}

Json grok_input_first_text(const Json& raw, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const Json& v = json_member(raw, k);
    if (v.is_string()) return v;
  }
  return nullptr;
}

Json grok_copied_all(const Json& raw, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  for (std::string_view k : keys) out[std::string(k)] = grok_copied(raw, k);
  return out;
}

}  // namespace

std::pair<std::string, Json> grok_tool_translate(std::string_view name, const Json& raw) {
  if (name == "run_terminal_command") return {"Bash", grok_copied_all(raw, {"command", "description"})};
  if (name == "read_file") return {"Read", Json{{"file_path", grok_input_first_text(raw, {"target_file", "file_path", "path"})}}};
  if (name == "write") return {"Write", grok_copied_all(raw, {"file_path", "content"})};
  if (name == "search_replace")
    return {"Edit", grok_copied_all(raw, {"file_path", "old_string", "new_string", "replace_all"})};
  if (name == "grep") return {"Grep", grok_copied_all(raw, {"pattern", "path", "glob"})};
  if (name == "list_dir") return {"LS", Json{{"path", grok_input_first_text(raw, {"target_directory", "path"})}}};
  if (name == "web_fetch") return {"WebFetch", grok_copied_all(raw, {"url"})};
  if (name == "web_search") return {"WebSearch", Json{{"query", grok_input_first_text(raw, {"query", "search_term"})}}};
  if (name == "spawn_subagent") return {"Task", grok_copied_all(raw, {"description", "prompt"})};
  if (name == "ask_user_question") return {"AskUserQuestion", raw};
  if (name == "use_tool") {
    const Json called = grok_input_first_text(raw, {"tool_name", "name"});
    const std::string text = called.is_string() ? called.get<std::string>() : "tool";
    const size_t cut = text.find("__");
    const std::string server = cut == std::string::npos ? "grok" : text.substr(0, cut);
    const std::string tool = cut == std::string::npos ? text : text.substr(cut + 2);
    return {"mcp__" + server + "__" + tool, grok_copied(raw, "arguments")};
  }
  return {std::string(name), raw};
}

Json grok_assistant_body(std::string_view text, const std::optional<GrokToolUse>& tool) {
  return assistant_body_of("grok", text, tool);
}

bool grok_hook_run_failed(const Json& runs) {
  if (!runs.is_array()) return false;
  for (const Json& run : runs) {
    const Json& name = json_member(run, "name");
    if (!name.is_string() || name.get_ref<const std::string&>().find("grok-ask") == std::string::npos) continue;
    if (json_member(json_member(run, "status"), "status") == "failed") return true;
  }
  return false;
}

Json grok_option_choose(const Json& options, bool allow) {
  if (!options.is_array()) return nullptr;
  const std::string exact = allow ? "allow_once" : "reject_once";
  const std::string_view prefix = allow ? "allow" : "reject";
  for (const Json& o : options)
    if (json_member(o, "kind") == exact) return o;
  for (const Json& o : options) {
    const Json& kind = json_member(o, "kind");
    if (kind.is_string() && kind.get_ref<const std::string&>().starts_with(prefix)) return o;
  }
  return nullptr;
}

std::string grok_hooks_file_text() {
  // Linux runs hook commands with /bin/sh: a quoted echo prints the same fixed answer.
  Json answer = Json::object();
  answer["decision"] = "ask";
  answer["reason"] = "Tollivane decides";
  Json hook = Json::object();
  hook["type"] = "command";
  hook["command"] = "echo '" + json_dump(answer) + "'";
  hook["timeout"] = 10;
  Json entry = Json::object();
  entry["hooks"] = Json::array({std::move(hook)});
  Json hooks = Json::object();
  hooks["PreToolUse"] = Json::array({std::move(entry)});
  Json file = Json::object();
  file["hooks"] = std::move(hooks);
  return file.dump(2) + "\n";
}

}  // namespace tv
