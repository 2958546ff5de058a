// Planning and applying the hook program's entries in Claude Code's settings.
#include "engine/hook_setup/plan.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/agent_settings/write.h"

namespace tv {

namespace {

constexpr int kHookTimeoutSeconds = 5;

// Takes every command of the hook program out of `hooks`; groups and events emptied by
// that go too, those that were empty before stay.
void program_commands_remove(Json& hooks) {
  if (!hooks.is_object()) return;
  std::vector<std::string> emptied_events;
  for (auto& [event, groups] : hooks.items()) {
    if (!groups.is_array()) continue;
    Json kept_groups = Json::array();
    bool group_removed = false;
    for (auto& group : groups) {
      if (group.is_object()) {
        auto commands = group.find("hooks");
        if (commands != group.end() && commands->is_array() && !commands->empty()) {
          Json kept = Json::array();
          for (auto& c : *commands) {
            if (!hook_program_command(c)) kept.push_back(std::move(c));
          }
          *commands = std::move(kept);
          if (commands->empty()) {
            group_removed = true;
            continue;
          }
        }
      }
      kept_groups.push_back(std::move(group));
    }
    groups = std::move(kept_groups);
    if (group_removed && groups.empty()) emptied_events.push_back(event);
  }
  for (const auto& e : emptied_events) hooks.erase(e);
}

Json hook_command_json(const HookEntry& entry) {
  Json c = Json::object();
  c["type"] = "command";
  c["command"] = entry.program;
  c["args"] = Json::array({hook_entry_mode(entry)});
  c["timeout"] = kHookTimeoutSeconds;
  return c;
}

Json status_line_json(const std::string& program) {
  std::string path = program;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.find(' ') != std::string::npos) path = "\"" + path + "\"";
  Json s = Json::object();
  s["type"] = "command";
  s["command"] = path + " StatusLine";
  return s;
}

}  // namespace

HookResult<HookPlan> hooks_plan(const std::string& path, const std::string& program, const Want& want) {
  auto doc = agent_settings_read(path);
  if (!doc) return std::unexpected(doc.error());
  HookPlan plan;
  plan.file = path;
  plan.before = doc->text;
  HooksFound found = hooks_found(doc->object);
  plan.had = found.entries;
  plan.others = found.others;

  if (plan.had.empty() && !want.news && !want.guard && !want.status) {
    plan.after = doc->text.value_or("");
    plan.had.clear();
    return plan;
  }

  Json object = doc->object;
  if (auto h = object.find("hooks"); h != object.end()) {
    program_commands_remove(*h);
    if (h->is_object() && h->empty()) object.erase("hooks");
  }
  if (auto s = object.find("statusLine"); s != object.end() && !s->is_null() && !status_line_ours(object)) {
    if (want.status) {
      HookInstallError e;
      e.code = "status_line_taken";
      e.file = path;
      return std::unexpected(std::move(e));
    }
  } else {
    object.erase("statusLine");
    if (want.status) object["statusLine"] = status_line_json(program);
  }
  for (const HookEntry& entry : hooks_wanted(program, want.news, want.guard)) {
    Json& hooks = object["hooks"];
    if (hooks.is_null()) hooks = Json::object();
    Json& groups = hooks[entry.event];
    if (groups.is_null()) groups = Json::array();
    Json group = Json::object();
    if (entry.matcher) group["matcher"] = *entry.matcher;
    group["hooks"] = Json::array({hook_command_json(entry)});
    groups.push_back(std::move(group));
  }
  plan.after = settings_text_render(doc->text, object);
  plan.entries = hooks_found(object).entries;
  return plan;
}

HookResult<HookApplied> agent_settings_apply(const HookPlan& plan) {
  HookApplied applied{plan.file, plan.entries, std::nullopt};
  if (plan.before && *plan.before == plan.after) return applied;
  auto written = agent_settings_write(plan.file, plan.before, plan.after);
  if (!written) return std::unexpected(written.error());
  applied.copy = *written;
  auto again = agent_settings_read(plan.file);
  if (!again || hooks_found(again->object).entries != plan.entries) {
    HookInstallError e;
    e.code = "not_as_written";
    e.file = plan.file;
    e.copy = applied.copy;
    return std::unexpected(std::move(e));
  }
  return applied;
}

}  // namespace tv
