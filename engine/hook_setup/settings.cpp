// The hook program's entries in Claude Code's settings; see settings.h.
#include "engine/hook_setup/settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/store/db.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

// The command text made comparable: trimmed, quotes stripped at both ends, forward
// slashes, lower case.
std::string program_text_key(std::string_view command) {
  std::string_view t = text_trim(command);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string key = unicode_lower(t);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

bool names_hook_program(std::string_view command) {
  const std::string key = program_text_key(command);
  const size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
  // The program's Windows name, and its name on this system.
  return name == "tollivane-hook.exe" || name == "tollivane-hook";
}

}  // namespace

HookResult<std::string> hooks_settings_file(const Db& db) {
  if (const char* named = std::getenv("TOLLIVANE_HOOKS_FILE"); named && *named) return std::string(named);
  if (auto folder = db.claude_dir()) return (fs::path(*folder) / "settings.json").string();
  return std::unexpected(hook_error_could_not_write("settings.json", "the folder of Claude Code is not known"));
}

std::vector<HookEntry> hooks_wanted(const std::string& program, bool news, bool guard) {
  std::vector<HookEntry> out;
  if (news) {
    out.push_back({"PreToolUse", "AskUserQuestion|ExitPlanMode", program, false});
    for (std::string_view event : {"PermissionRequest", "Notification", "Stop", "SessionStart", "SessionEnd",
                                   "InstructionsLoaded", "ConfigChange"}) {
      out.push_back({std::string(event), std::nullopt, program, false});
    }
  }
  if (guard) out.push_back({"PreToolUse", "Bash|PowerShell", program, true});
  return out;
}

std::string hook_entry_mode(const HookEntry& entry) { return entry.guard ? "Guard" : entry.event; }

bool hook_program_command(const Json& value) {
  if (!value.is_object()) return false;
  const Json& type = json_member(value, "type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "command") return false;
  return names_hook_program(json_text_member(value, "command").value_or(""));
}

std::optional<std::string> status_line_ours(const Json& object) {
  const Json& line = json_member(object, "statusLine");
  if (!line.is_object()) return std::nullopt;
  auto command = json_text_member(line, "command");
  if (!command) return std::nullopt;
  std::string_view t = text_trim(*command);
  static constexpr std::string_view kMode = "StatusLine";
  if (t.size() <= 9 || !t.ends_with(kMode)) return std::nullopt;
  std::string_view part = text_trim(t.substr(0, t.size() - kMode.size()));
  while (!part.empty() && part.front() == '"') part.remove_prefix(1);
  while (!part.empty() && part.back() == '"') part.remove_suffix(1);
  if (!names_hook_program(part)) return std::nullopt;
  const Json& type = json_member(line, "type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "command") return std::nullopt;
  return std::string(part);
}

HooksFound hooks_found(const Json& object) {
  HooksFound found;
  const Json& hooks = json_member(object, "hooks");
  if (hooks.is_object()) {
    for (const auto& [event, groups] : hooks.items()) {
      if (!groups.is_array()) continue;
      for (const Json& group : groups) {
        if (!group.is_object()) continue;
        const Json& commands = json_member(group, "hooks");
        if (!commands.is_array()) continue;
        for (const Json& command : commands) {
          if (!hook_program_command(command)) {
            ++found.others;
            continue;
          }
          HookEntry e;
          e.event = event;
          e.matcher = json_text_member(group, "matcher");
          e.program = json_text_member(command, "command").value_or("");
          const Json& args = json_member(command, "args");
          e.guard = args.is_array() && !args.empty() && args[0].is_string() &&
                    args[0].get_ref<const std::string&>() == "Guard";
          found.entries.push_back(std::move(e));
        }
      }
    }
  }
  if (auto program = status_line_ours(object)) found.entries.push_back({"StatusLine", std::nullopt, *program, false});
  return found;
}

}  // namespace tv
