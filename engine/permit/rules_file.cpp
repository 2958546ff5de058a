// The rules file of a project: reading, parsing, adding and removing rules, and
// granting further folders.
#include "engine/permit/rules_file.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "engine/agent_settings/write.h"
#include "engine/base/path_text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/inside.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 7> kRuleKindNames = {
    "command_prefix", "folder_read", "folder_edit", "domain", "tool", "folder", "other",
};
constexpr std::array<std::string_view, 3> kRefusalNames = {"missing", "the_project", "too_wide"};
constexpr std::array<std::string_view, 3> kLists = {"allow", "deny", "ask"};
constexpr std::string_view kFolders = "additionalDirectories";

HookInstallError unreadable(const std::string& path, std::string reason) {
  HookInstallError e = hook_error_of("unreadable", path, std::move(reason));
  e.copies = settings_copies_list(path);
  return e;
}

bool is_list_name(std::string_view behavior) {
  return std::find(kLists.begin(), kLists.end(), behavior) != kLists.end();
}

// An allow rule "Folder(<path>)" is kept as the bare path in additionalDirectories.
std::optional<std::string_view> folder_rule_path(std::string_view behavior, std::string_view rule) {
  if (behavior != "allow" || rule.size() < 8 || !rule.starts_with("Folder(") || !rule.ends_with(')')) {
    return std::nullopt;
  }
  return rule.substr(7, rule.size() - 8);
}

bool text_is_absolute(std::string_view p) {
  if (p.starts_with('/') || p.starts_with("\\\\")) return true;
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\');
}

bool is_existing_folder(std::string_view p) {
  struct stat st {};
  return ::stat(std::string(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file's permissions object changed by one entry, and written when it changed.
HookResult<bool> rule_change(std::string_view project, std::string_view behavior, std::string_view rule, bool add) {
  const std::string path = permit_rules_path(project);
  auto seen = agent_settings_read(path);
  if (!seen) return std::unexpected(seen.error());
  Json& file = seen->object;

  auto perms = file.find("permissions");
  if (perms == file.end()) {
    file["permissions"] = Json::object();
    perms = file.find("permissions");
  } else if (!perms->is_object()) {
    return std::unexpected(unreadable(path, "its permissions are not in the shape the CLI documents"));
  }

  std::string list_name(behavior);
  std::string entry(rule);
  if (auto folder = folder_rule_path(behavior, rule)) {
    list_name = kFolders;
    entry = *folder;
  }
  auto list = perms->find(list_name);
  if (list == perms->end()) {
    (*perms)[list_name] = Json::array();
    list = perms->find(list_name);
  } else if (!list->is_array()) {
    return std::unexpected(unreadable(path, "its list '" + list_name + "' is no list"));
  }

  auto equal = [&](const Json& e) { return e.is_string() && e.get_ref<const std::string&>() == entry; };
  bool found = std::any_of(list->begin(), list->end(), equal);
  if (add == found) return false;
  if (add) {
    list->push_back(entry);
  } else {
    Json kept = Json::array();
    for (auto& e : *list) {
      if (!equal(e)) kept.push_back(std::move(e));
    }
    *list = std::move(kept);
  }
  // The settings folder is made when missing, the project folder never: a project that is
  // gone, or a path of another system, gets no folders made in its name.
  if (!project.starts_with('/') || !is_existing_folder(project)) {
    return std::unexpected(hook_error_of("could_not_write", path, fmt::format("the project folder {} does not exist here", project)));
  }
  auto written = agent_settings_write(path, seen->text, settings_text_render(seen->text, file));
  if (!written) return std::unexpected(written.error());
  return true;
}

// The location with every link resolved; the text as given when it cannot be found.
std::string real_location(std::string_view p) {
  std::string given(p);
  char* real = ::realpath(given.c_str(), nullptr);
  if (!real) return given;
  std::string out(real);
  std::free(real);
  return out;
}

bool key_equal_or_inside(const std::string& key, const std::string& folder_key) {
  if (folder_key.empty()) return key.empty();
  return key == folder_key || (key.size() > folder_key.size() && key.starts_with(folder_key) &&
                               key[folder_key.size()] == '/');
}

std::vector<std::string_view> key_parts(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= key.size() && !key.empty()) {
    size_t end = key.find('/', pos);
    if (end == std::string_view::npos) end = key.size();
    parts.push_back(key.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// The grant checks that every way of adding a further folder passes.
std::optional<FolderRefusal> folder_grant_refusal(std::string_view project, std::string_view folder,
                                                  const std::optional<std::string>& profile) {
  if (!text_is_absolute(folder) || !is_existing_folder(folder)) return FolderRefusal::missing;
  const std::string real_folder = real_location(folder);
  const std::string real_project = real_location(project);
  const std::array<std::string, 2> folder_keys = {path_key(real_folder), path_key(folder)};
  const std::array<std::string, 2> project_keys = {path_key(real_project), path_key(project)};
  for (const auto& f : folder_keys) {
    for (const auto& p : project_keys) {
      if (key_equal_or_inside(f, p) || key_equal_or_inside(p, f)) return FolderRefusal::the_project;
    }
  }
  if (!folder_is_grantable(real_folder, profile) || !folder_is_grantable(folder, profile)) {
    return FolderRefusal::too_wide;
  }
  return std::nullopt;
}

std::string refusal_reason(FolderRefusal r, std::string_view folder) {
  switch (r) {
    case FolderRefusal::missing:
      return fmt::format("{} is not the absolute path of an existing folder", folder);
    case FolderRefusal::the_project:
      return fmt::format("{} is the project folder, lies inside it or holds it", folder);
    case FolderRefusal::too_wide:
      return fmt::format("{} is too wide to grant", folder);
  }
  return {};
}

}  // namespace

std::string_view permit_rule_kind_text(PermitRuleKind kind) { return kRuleKindNames[static_cast<size_t>(kind)]; }

std::string_view folder_refusal_text(FolderRefusal refusal) { return kRefusalNames[static_cast<size_t>(refusal)]; }

std::string permit_rules_path(std::string_view project) {
  return (std::filesystem::path(std::string(project)) / ".claude" / "settings.local.json").string();
}

PermitRule permit_rule_parse(std::string_view behavior, std::string_view text) {
  PermitRule r{std::string(behavior), std::string(text), PermitRuleKind::other, std::string(text)};
  std::string_view name = text;
  std::string_view inner;
  size_t open = text.find('(');
  if (open != std::string_view::npos && open + 1 < text.size() && text.ends_with(')')) {
    name = text.substr(0, open);
    inner = text.substr(open + 1, text.size() - open - 2);
  }
  if (name == "Folder") {
    r.kind = PermitRuleKind::folder;
    r.value = inner;
  } else if (inner.empty()) {
    r.kind = PermitRuleKind::tool;
    r.value = name;
  } else if ((name == "Bash" || name == "PowerShell") && inner.size() > 1 &&
             (inner.ends_with(":*") || inner.ends_with(" *"))) {
    r.kind = PermitRuleKind::command_prefix;
    r.value = inner.substr(0, inner.size() - 2);
  } else if ((name == "Read" || name == "Edit" || name == "Write") && inner.size() >= 3 && inner.ends_with("/**")) {
    r.kind = name == "Read" ? PermitRuleKind::folder_read : PermitRuleKind::folder_edit;
    r.value = inner == "/**" ? std::string_view("/") : inner.substr(0, inner.size() - 3);
  } else if (name == "WebFetch" && inner.starts_with("domain:")) {
    r.kind = PermitRuleKind::domain;
    r.value = inner.substr(7);
  }
  return r;
}

HookResult<std::vector<PermitRule>> permit_rules_read(std::string_view project) {
  auto seen = agent_settings_read(permit_rules_path(project));
  if (!seen) return std::unexpected(seen.error());
  const Json& file = seen->object;
  std::vector<PermitRule> rules;
  auto perms = file.find("permissions");
  if (perms == file.end() || !perms->is_object()) return rules;
  for (std::string_view list_name : kLists) {
    auto list = perms->find(std::string(list_name));
    if (list == perms->end() || !list->is_array()) continue;
    for (const auto& e : *list) {
      if (e.is_string()) rules.push_back(permit_rule_parse(list_name, e.get_ref<const std::string&>()));
    }
  }
  auto folders = perms->find(std::string(kFolders));
  if (folders != perms->end() && folders->is_array()) {
    for (const auto& e : *folders) {
      if (e.is_string()) rules.push_back(permit_rule_parse("allow", "Folder(" + e.get<std::string>() + ")"));
    }
  }
  return rules;
}

HookResult<bool> permit_rule_add(std::string_view project, std::string_view behavior, std::string_view rule,
                                 bool add) {
  if (!is_list_name(behavior)) {
    return std::unexpected(hook_error_of("unknown_list", permit_rules_path(project),
                                         fmt::format("there is no list '{}'; a rule goes to allow, deny or ask", behavior)));
  }
  if (add) {
    if (auto folder = folder_rule_path(behavior, rule)) {
      if (auto refusal = folder_grant_refusal(project, *folder, known_folder_path())) {
        return std::unexpected(hook_error_of(std::string(folder_refusal_text(*refusal)), permit_rules_path(project),
                                             refusal_reason(*refusal, *folder)));
      }
    }
  }
  return rule_change(project, behavior, rule, add);
}

HookResult<FolderGrant> permit_folder_add(std::string_view project, std::string_view folder) {
  return permit_folder_add(project, folder, known_folder_path());
}

HookResult<FolderGrant> permit_folder_add(std::string_view project, std::string_view folder,
                                          const std::optional<std::string>& profile) {
  if (auto refusal = folder_grant_refusal(project, folder, profile)) return FolderGrant{*refusal, {}};
  std::string cleaned = path_clean(folder);
  if (cleaned.size() >= 2 && cleaned[1] == ':') {
    cleaned[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cleaned[0])));
  }
  auto changed = rule_change(project, "allow", "Folder(" + cleaned + ")", true);
  if (!changed) return std::unexpected(changed.error());
  return FolderGrant{std::nullopt, std::move(cleaned)};
}

bool folder_is_grantable(std::string_view folder, const std::optional<std::string>& profile) {
  // Compared without regard to case: the system folders are Windows names, and a folder
  // that might be one of them, or the profile folder, is refused rather than risked.
  const std::string key = unicode_lower(path_key(folder));
  if (key_parts(key).size() < 3) return false;
  for (std::string_view system : {"c:/windows", "c:/program files", "c:/program files (x86)", "c:/programdata"}) {
    if (key_equal_or_inside(key, std::string(system))) return false;
  }
  if (!profile) return true;
  const std::string home = unicode_lower(path_key(*profile));
  if (home.empty()) return true;
  if (key_equal_or_inside(home, key)) return false;  // the profile folder itself, or a folder holding it
  if (key_equal_or_inside(key, home)) {
    auto below = key_parts(std::string_view(key).substr(home.size() + 1));
    if (below.size() < 2 || below[0].starts_with('.') || below[0] == "appdata") return false;
  }
  return true;
}

Json permit_rules_to_json(const std::vector<PermitRule>& rules) {
  Json a = Json::array();
  for (const auto& r : rules) {
    Json j = Json::object();
    j["behavior"] = r.behavior;
    j["rule"] = r.rule;
    j["kind"] = permit_rule_kind_text(r.kind);
    j["value"] = r.value;
    a.push_back(std::move(j));
  }
  return a;
}

}  // namespace tv
