// The rules file of a project: the "permissions" object of .claude/settings.local.json
// in the project folder (lists "allow", "deny", "ask" and "additionalDirectories"),
// read into parsed rules, changed one rule at a time, and the granting of further folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent_settings/read.h"
#include "engine/base/json.h"

namespace tv {

/// What a rule text asks for, in this order (the order is the kind's number).
enum class PermitRuleKind : uint8_t { command_prefix, folder_read, folder_edit, domain, tool, folder, other };

/// One rule as read from the file.
struct PermitRule {
  std::string behavior;  // "allow", "deny" or "ask": the list it came from
  std::string rule;      // the text exactly as stored
  PermitRuleKind kind = PermitRuleKind::other;
  std::string value;  // the part of the text the kind needs
  bool operator==(const PermitRule&) const = default;
};

std::string_view permit_rule_kind_text(PermitRuleKind kind);

/// Why a folder cannot be granted, in this order.
enum class FolderRefusal : uint8_t { missing, the_project, too_wide };
std::string_view folder_refusal_text(FolderRefusal refusal);

/// The outcome of a grant: a refusal, or the folder text that stands in the file.
struct FolderGrant {
  std::optional<FolderRefusal> refusal;
  std::string folder;
};

/// The rules file of a project folder: <folder>/.claude/settings.local.json.
std::string permit_rules_path(std::string_view project);

/// All allow, deny and ask rules, then the further folders as allow Folder(...) rules; or
/// the file's error.
HookResult<std::vector<PermitRule>> permit_rules_read(std::string_view project);

/// One rule text parsed into its kind and value; never fails.
PermitRule permit_rule_parse(std::string_view behavior, std::string_view text);

/// Adds (add true) or removes (add false) one rule; true when the file changed, false
/// when nothing had to change. The behaviour must be "allow", "deny" or "ask"; adding an
/// allow Folder(...) rule passes the checks of a folder grant first (refused with the
/// refusal's name as code).
HookResult<bool> permit_rule_add(std::string_view project, std::string_view behavior, std::string_view rule,
                                 bool add);

/// Grants a further folder to the project: refused when it is no existing absolute
/// folder, is or holds or lies in the project, or is too wide; otherwise the cleaned
/// folder text now listed in "additionalDirectories". `profile` is the person's profile
/// folder (the overload without it asks the system).
HookResult<FolderGrant> permit_folder_add(std::string_view project, std::string_view folder);
HookResult<FolderGrant> permit_folder_add(std::string_view project, std::string_view folder,
                                          const std::optional<std::string>& profile);

/// Whether a folder is narrow enough to grant: at least three parts; not a system folder
/// of Windows nor inside one; not the profile folder nor holding it; and inside the
/// profile folder at least two levels down, its first level not hidden nor "appdata".
bool folder_is_grantable(std::string_view folder, const std::optional<std::string>& profile);

/// [{"behavior", "rule", "kind", "value"}, ...]
Json permit_rules_to_json(const std::vector<PermitRule>& rules);

}  // namespace tv
