// The guard's decision on one hook record.
#include "engine/hook/guard.h"

#include <nlohmann/json.hpp>

#include "engine/hook/record.h"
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

// The raw text left when the input was too long to be read: it names a shell tool.
bool cut_shell_input(const Json& record) {
  if (!json_member(record, "input").is_null()) return false;
  const Json& raw = json_member(record, "raw");
  if (!raw.is_string()) return false;
  const Json& bytes = json_member(record, "raw_bytes");
  if (!bytes.is_number_integer() || bytes.get<int64_t>() <= int64_t(kHookInputLimit)) return false;
  const std::string& text = raw.get_ref<const std::string&>();
  return text.find("\"Bash\"") != std::string::npos || text.find("\"PowerShell\"") != std::string::npos;
}

}  // namespace

std::string guard_denial_text() {
  Json inner = Json::object();
  inner["hookEventName"] = "PreToolUse";
  inner["permissionDecision"] = "deny";
  inner["permissionDecisionReason"] = std::string(kGuardRefusal);
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return json_dump(out);
}

bool guard_refuses(const Json& record) {
  if (cut_shell_input(record)) return true;
  const Json& input = json_member(record, "input");
  const Json& tool = json_member(input, "tool_name");
  if (!tool.is_string()) return false;
  const std::string& name = tool.get_ref<const std::string&>();
  if (name != "Bash" && name != "PowerShell") return false;
  const Json& command = json_member(json_member(input, "tool_input"), "command");
  if (!command.is_string()) return false;
  const Json* folder = &json_member(record, "project_dir");
  if (!folder->is_string()) folder = &json_member(record, "cwd");
  if (!folder->is_string() || folder->get_ref<const std::string&>().empty()) return false;

  const ShellProject project = guard_project(folder->get<std::string>());
  const ShellDialect dialect = name == "PowerShell" ? ShellDialect::powershell : ShellDialect::bash;
  const ShellFlags flags = shell_command_findings(command.get_ref<const std::string&>(), project, dialect).flags;
  return flags.destroys_outside || flags.destroys_disk || flags.destroys_database;
}

}  // namespace tv
