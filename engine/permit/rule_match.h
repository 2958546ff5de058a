// Rule matching: whether one of the person's rules covers a tool request of an agent, and
// how a path is written inside a folder rule that the permission gate proposes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"
#include "engine/permit/kinds.h"
#include "engine/permit/rules_file.h"
#include "engine/permit/shell/parser.h"
#include "engine/permit/shell/project.h"

namespace tv {

/// True for the tools that run a shell command: "Bash" and "PowerShell".
bool permit_shell_tool(std::string_view tool);
/// The dialect a shell tool's command is read in: PowerShell's for "PowerShell", else Bash.
ShellDialect permit_shell_dialect(std::string_view tool);

/// What a request is about, as the permission gate sees it.
enum class TargetKind : uint8_t { command, read, edit, domain, other_tool, folder };

struct RequestTarget {
  TargetKind kind = TargetKind::other_tool;
  std::string subject;    // the command, path, host or tool name
  std::string tool_word;  // the tool name as the rule text begins
  std::string rule_text;  // the rule the gate would propose
};

RequestTarget request_target_new(TargetKind kind, std::string subject, std::string_view tool_word,
                                 std::string rule_text);

/// The target of a WebFetch request whose "url" names a host: the host in lower case,
/// without user, port, path, query or fragment. None for any other request.
std::optional<RequestTarget> web_fetch_target(std::string_view tool, const Json& input);

/// True when the rule covers the request of `tool` with `input` in the project. Never
/// fails: whatever cannot be worked out gives false.
bool permit_rule_matches(const PermitRule& rule, std::string_view tool, const Json& input,
                         const ShellProject& project);

/// The permission kind of a shell command of `tool` ("PowerShell" reads it in that dialect,
/// any other tool as Bash), from the flags of its shell verdict.
PermitKind shell_permit_kind(std::string_view tool, std::string_view command, const ShellProject& project);

/// The path as written inside a folder rule: "" for the project folder, "/rest" inside
/// it, "//d/rest" for a drive path and "//rest" for a rooted path elsewhere.
std::string path_for_rule(std::string_view path, const ShellProject& project);

/// True when the path's key equals `key` or begins with it followed by "/".
bool path_within_key(std::string_view key, std::string_view path);

}  // namespace tv
