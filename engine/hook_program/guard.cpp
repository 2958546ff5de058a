// The guard's decision on one hook record.
#include "engine/hook_program/guard.h"

#include <nlohmann/json.hpp>

#include "engine/hook_program/record.h"
#include "engine/permit/shell/check.h"
#include "platform/folders.h"

namespace tv {

namespace {

// The context a run of Claude Code gets, with the person's own Claude Code folder read-only.
ShellProject guard_project(const std::string& project_folder) {
  ShellProject project;
  project.project_folder = project_folder;
  if (auto home = platform::home_dir()) project.allowed_folders.push_back(*home + "/.claude");
  return project;
}

// The input was longer than the limit, so it was kept unparsed.
bool cut_input(const Json& record) {
  const Json& bytes = json_member(record, "raw_bytes");
  return bytes.is_number_integer() && bytes.get<int64_t>() > int64_t(kHookInputLimit);
}

const std::string* nonempty_text(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return nullptr;
  return &value.get_ref<const std::string&>();
}

}  // namespace

std::string_view guard_reason_text(GuardReason reason) {
  switch (reason) {
    case GuardReason::late: return kGuardLate;
    case GuardReason::cut: return kGuardCut;
    case GuardReason::unread: return kGuardUnread;
    case GuardReason::none:
    case GuardReason::destroys: break;
  }
  return kGuardRefusal;
}

std::string_view guard_reason_word(GuardReason reason) {
  switch (reason) {
    case GuardReason::none: return "";
    case GuardReason::destroys: return "destroys";
    case GuardReason::late: return "late";
    case GuardReason::cut: return "cut";
    case GuardReason::unread: return "unread";
  }
  return "";
}

std::string guard_denial_text(GuardReason reason) {
  Json inner = Json::object();
  inner["hookEventName"] = "PreToolUse";
  inner["permissionDecision"] = "deny";
  inner["permissionDecisionReason"] = std::string(guard_reason_text(reason));
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return json_dump(out);
}

GuardReason guard_judge(const Json& record) {
  const Json& input = json_member(record, "input");
  if (!input.is_object()) return cut_input(record) ? GuardReason::cut : GuardReason::unread;
  const Json& tool = json_member(input, "tool_name");
  if (!tool.is_string()) return GuardReason::unread;
  const std::string& name = tool.get_ref<const std::string&>();
  if (name != "Bash" && name != "PowerShell") return GuardReason::none;
  const Json& command = json_member(json_member(input, "tool_input"), "command");
  if (!command.is_string()) return GuardReason::unread;
  // An empty CLAUDE_PROJECT_DIR does not leave the command unchecked: the working folder
  // stands for the project then.
  const std::string* folder = nonempty_text(json_member(record, "project_dir"));
  if (!folder) folder = nonempty_text(json_member(record, "cwd"));
  if (!folder) return GuardReason::unread;

  const ShellProject project = guard_project(*folder);
  const ShellDialect dialect = name == "PowerShell" ? ShellDialect::powershell : ShellDialect::bash;
  const ShellVerdict verdict = shell_command_findings(command.get_ref<const std::string&>(), project, dialect);
  const ShellFlags& flags = verdict.flags;
  // A command the analysis could not read whole (nested past its caps) may do anything.
  const bool destroys =
      verdict.unreadable || flags.destroys_outside || flags.destroys_disk || flags.destroys_database;
  return destroys ? GuardReason::destroys : GuardReason::none;
}

}  // namespace tv
