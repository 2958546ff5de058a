// Sorting and measuring tool requests for the permission gate; see request_kinds.h.
#include "engine/permit/request_kinds.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/permit/looks/walk.h"
#include "engine/permit/rule_match.h"
#include "engine/permit/shell/check.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/parser.h"
#include "engine/permit/shell/protected.h"
#include "engine/permit/shell/words.h"

namespace tv {

namespace {

constexpr size_t kMostParts = 5;

std::string text_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> text_split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

bool tool_one_of(std::string_view tool, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

std::string command_of(const Json& input) {
  const Json& c = json_member(input, "command");
  return c.is_string() ? c.get<std::string>() : std::string();
}

std::optional<std::string> blocked_absolute(const Json& request, const ShellProject& project) {
  const Json& blocked = json_member(request, "blocked_path");
  if (!blocked.is_string()) return std::nullopt;
  return shell_arg_to_path(blocked.get<std::string>(), project.project_folder);
}

// The outside mark: the program found a path outside the folders of the session.
bool outside_mark(const Json& request, const ShellProject& project) {
  const std::optional<std::string> path = blocked_absolute(request, project);
  const bool in_project = path && path_is_inside(path_key(*path), project.project_folder);
  if (json_member(request, "decision_reason_type") == "workingDir") {
    return !(path && !in_project && path_inside_project(project, *path));
  }
  return path && !path_inside_project(project, *path);
}

// Whether the request's path counts as inside for reading or editing.
bool scope_path_inside(const ShellProject& project, bool outside, const std::optional<std::string>& written,
                       bool reading) {
  if (!written) return !outside;
  const std::optional<std::string> path = shell_arg_to_path(*written, project.project_folder);
  if (!path) return false;
  // In the project as written and where the file system leads (a link may lead out).
  const bool in_project = path_is_inside(path_key(*path), project.project_folder);
  const bool inside = path_inside_project(project, *path);
  if (in_project && inside) return !outside;
  if (inside) return true;
  return reading && path_inside_allowed(project, *path);
}

// Every path the input names, under any of the keys a tool reads one from: a tool is judged
// by all of them, so a harmless `file_path` cannot hide the `notebook_path` it writes.
std::vector<std::string> input_paths(const Json& input) {
  std::vector<std::string> out;
  for (std::string_view key : {"file_path", "path", "notebook_path"}) {
    const Json& v = json_member(input, key);
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The folder a Glob pattern reaches: its parts before the first one with a wildcard, from
// the search folder (or the pattern's own root). None when a ".." follows a wildcard, so
// where it lands cannot be told.
std::optional<std::string> pattern_reach(std::string_view pattern, const std::string& base) {
  std::string fixed;
  bool wild = false;
  size_t at = 0;
  while (at <= pattern.size()) {
    size_t slash = pattern.find('/', at);
    if (slash == std::string_view::npos) slash = pattern.size();
    const std::string_view part = pattern.substr(at, slash - at);
    if (part.find_first_of("*?[{") != std::string_view::npos) wild = true;
    if (wild && part == "..") return std::nullopt;
    if (!wild && slash < pattern.size()) fixed.append(pattern.substr(at, slash - at + 1));
    at = slash + 1;
  }
  if (fixed.empty()) return base;
  if (fixed.starts_with('/')) return path_clean(fixed);
  return shell_arg_to_path(fixed, base);
}

// Whether the patterns of a Glob (`pattern`) or Grep (`glob`) stay in folders inside for
// reading: an absolute pattern or one that climbs out reads outside.
bool patterns_inside(std::string_view tool, const Json& input, const ShellProject& project, bool outside) {
  const std::string_view key = tool == "Glob" ? "pattern" : tool == "Grep" ? "glob" : "";
  if (key.empty()) return true;
  const Json& pattern = json_member(input, key);
  if (!pattern.is_string()) return true;
  const Json& base_text = json_member(input, "path");
  std::string base = project.project_folder;
  if (base_text.is_string() && !text_trim(base_text.get_ref<const std::string&>()).empty()) {
    auto b = shell_arg_to_path(base_text.get<std::string>(), project.project_folder);
    if (!b) return false;
    base = *b;
  }
  // Grep's file filter may hold several patterns in braces or separated by spaces.
  for (const std::string& one : text_split_whitespace(pattern.get<std::string>())) {
    if (one.starts_with('~') || one.starts_with('$')) return false;
    auto reach = pattern_reach(one, base);
    if (!reach) return false;
    if (!path_is_inside(path_key(*reach), project.project_folder) && !path_inside_allowed(project, *reach))
      return false;
    if (outside && path_is_inside(path_key(*reach), project.project_folder)) return false;
  }
  return true;
}

// A word that may begin a command rule: letters, digits, "-", ":" and "_", not a flag, neither
// quoted nor expanded.
bool plain_word(const ShellWord& w) {
  if (w.text.empty() || w.text.front() == '-' || w.quoted || w.dollar || w.glob || w.brace) return false;
  return std::all_of(w.text.begin(), w.text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_';
  });
}

std::string part_text(const ShellCommand& command) {
  std::string out;
  for (const ShellWord& w : command.words) {
    if (!out.empty()) out += ' ';
    const bool spaced = std::any_of(w.text.begin(), w.text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (spaced || (w.text.empty() && w.quoted)) {
      out += '"' + w.text + '"';
    } else {
      out += w.text;
    }
  }
  return out;
}

// The allow rules that name a command prefix of this tool, split at white space.
std::vector<std::vector<std::string>> command_allow_prefixes(const std::vector<PermitRule>& rules,
                                                             std::string_view tool) {
  std::vector<std::vector<std::string>> out;
  for (const PermitRule& r : rules) {
    if (r.behavior != "allow" || r.kind != PermitRuleKind::command_prefix) continue;
    const size_t open = r.rule.find('(');
    if (open == std::string::npos || std::string_view(r.rule).substr(0, open) != tool) continue;
    out.push_back(text_split_whitespace(r.value));
  }
  return out;
}

bool prefix_covers(const std::vector<std::string>& prefix, const ShellCommand& command) {
  if (prefix.empty() || prefix.size() > command.words.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (command.words[i].text != prefix[i]) return false;
  }
  return true;
}

bool kind_let_through(const PermitKinds& kinds, PermitKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The folder rule offered for a path: the cleaned folder and its rule form.
Similar folder_similar(SimilarKind kind, std::string_view tool, const std::string& folder, const ShellProject& p) {
  return Similar{kind, folder, std::string(tool), path_for_rule(folder, p) + "/**", true};
}

std::string parent_folder(const std::string& path) {
  std::string clean = path_clean(path);
  const size_t slash = clean.find_last_of('/');
  if (slash == std::string::npos) return clean;
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string lower_drive(std::string path) {
  if (path.size() >= 2 && path[1] == ':') path[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  return path;
}

// A Bash command that touches one folder outside: the rule that opens that folder.
std::optional<Similar> outside_folder_similar(std::string_view tool, const std::string& command, const PermitScope& scope) {
  const ShellProject project = permit_scope_shell(scope);
  const ShellVerdict verdict = shell_command_findings(command, project, permit_shell_dialect(tool));
  std::vector<std::string> folders;
  for (const std::string& noted : verdict.noted_paths) {
    std::error_code ec;
    const std::string folder = std::filesystem::is_directory(noted, ec) ? path_clean(noted) : parent_folder(noted);
    folders.push_back(folder);
  }
  std::vector<std::string> kept;
  for (const std::string& f : folders) {
    const std::string key = path_key(f);
    const bool inner = std::any_of(folders.begin(), folders.end(), [&](const std::string& g) {
      const std::string gk = path_key(g);
      return gk != key && path_is_inside(key, gk);
    });
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return path_key(k) == key; });
    if (!inner && !seen) kept.push_back(f);
  }
  if (kept.size() != 1 || !path_is_system_folder(kept.front())) return std::nullopt;
  PermitScope wider = scope;
  wider.extra_folders.push_back(kept.front());
  const PermitKind after = shell_permit_kind(tool, command, permit_scope_shell(wider));
  if (after != PermitKind::delete_inside && after != PermitKind::command_inside) return std::nullopt;
  const std::string folder = lower_drive(kept.front());
  return Similar{SimilarKind::folder, folder, "Folder", folder, true};
}

// A look's outcome as the gate's answer about reading outside.
OutsideLook outside_look_of(const LookOutcome& outcome) {
  if (!outcome) return {};
  return {outcome->why, outcome->secret};
}

}  // namespace

bool rule_host_plain(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[' && host.back() == ']') {
    const std::string_view inner = host.substr(1, host.size() - 2);
    return !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  size_t at = 0;
  while (at <= host.size()) {
    size_t dot = host.find('.', at);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(at, dot - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    at = dot + 1;
  }
  return true;
}

std::optional<std::string> permit_input_path(const Json& input) {
  for (std::string_view key : {"file_path", "path", "notebook_path"}) {
    const Json& v = json_member(input, key);
    if (v.is_string()) return v.get<std::string>();
  }
  return std::nullopt;
}

bool path_is_system_folder(std::string_view folder) { return folder_is_grantable(folder, known_folder_path()); }

std::vector<PermitRule> permit_rules_or_none(std::string_view project) {
  auto rules = permit_rules_read(project);
  return rules ? std::move(*rules) : std::vector<PermitRule>();
}

PermitScope permit_extra_dirs(const PermitScope& run_scope) {
  return permit_extra_dirs(run_scope, permit_rules_or_none(run_scope.project_folder));
}

PermitScope permit_extra_dirs(const PermitScope& run_scope, const std::vector<PermitRule>& rules) {
  PermitScope scope = run_scope;
  const std::string& project = scope.project_folder;
  auto add_extra = [&](const std::string& folder) {
    scope.extra_folders.push_back(folder);
    scope.exact_paths.push_back(folder);
  };
  // The folders the project's settings give the agent, and its absolute folder rules.
  for (const PermitRule& r : rules) {
    if (r.behavior != "allow") continue;
    if (r.kind == PermitRuleKind::folder) {
      // additionalDirectories, as written.
      if (!text_trim(r.value).empty() && path_is_system_folder(r.value)) add_extra(r.value);
      continue;
    }
    if (!r.value.starts_with("//")) continue;
    std::string value = r.value;
    for (std::string_view tail : {"/**", "/*"}) {
      if (value.ends_with(tail)) value.resize(value.size() - tail.size());
    }
    const std::optional<std::string> path = shell_arg_to_path(value.substr(1), project);
    if (!path || !path_is_system_folder(*path)) continue;
    if (r.kind == PermitRuleKind::folder_read) scope.read_only_folders.push_back(*path);
    if (r.kind == PermitRuleKind::folder_edit) add_extra(*path);
  }
  // The project's git folders: the folder, and for a worktree its main repository.
  add_extra(project);
  if (auto dot_git = text_file_read(project + "/.git"); dot_git && *dot_git && (*dot_git)->starts_with("gitdir:")) {
    std::string gitdir(text_trim(std::string_view(**dot_git).substr(7)));
    if (!gitdir.starts_with('/')) gitdir = project + "/" + gitdir;
    // <main>/.git/worktrees/<name>
    const std::string clean = path_clean(gitdir);
    const size_t at = clean.rfind("/.git/worktrees/");
    if (at != std::string::npos && at > 0) add_extra(clean.substr(0, at));
  }
  return scope;
}

bool permit_request_protected_write(std::string_view tool, const Json& input, const PermitScope& scope) {
  return permit_request_protected_write(tool, input, permit_scope_shell(scope));
}

std::optional<std::string> permit_program_mark(const Json& request) {
  const Json& type = json_member(request, "decision_reason_type");
  const Json& blocked = json_member(request, "blocked_path");
  const Json& reason = json_member(request, "decision_reason");
  const bool worded = reason.is_string() && !text_trim(reason.get_ref<const std::string&>()).empty();
  // Claude Code's own checks: a safety check, or another check of its own that names what
  // it could not judge ("Brace expansion") and offers no rule to allow it by. Its plain ask
  // ("This command requires approval", type "other" too) offers rules.
  const Json& offered = json_member(request, "permission_suggestions");
  const bool no_rule = offered.is_array() && offered.empty();
  const bool safety = type == "safetyCheck" || (type == "other" && worded && no_rule);
  // A blocked path comes with the plain outside mark too; only beside another reason is it
  // the program's own block.
  const bool blocked_mark = blocked.is_string() && !blocked.get_ref<const std::string&>().empty() &&
                            type.is_string() && type != "workingDir";
  if (!safety && !blocked_mark) return std::nullopt;
  if (worded) return reason.get<std::string>();
  if (blocked_mark) return "the agent program blocked the path " + blocked.get<std::string>();
  return std::string("the agent program marked this request as dangerous");
}

bool permit_request_guarded(std::string_view tool, const Json& input, const PermitScope& scope) {
  const ShellProject project = permit_scope_shell(scope);
  return permit_request_protected_write(tool, input, project) || permit_request_data_use(tool, input, project);
}

PermitKind permit_blocked_path(std::string_view tool, const Json& input, const Json& request,
                               const PermitScope& scope) {
  const ShellProject project = permit_scope_shell(scope);
  const bool outside = outside_mark(request, project);
  const std::vector<std::string> paths = input_paths(input);
  auto all_inside = [&](bool reading) {
    if (paths.empty()) return scope_path_inside(project, outside, std::nullopt, reading);
    return std::all_of(paths.begin(), paths.end(),
                       [&](const std::string& p) { return scope_path_inside(project, outside, p, reading); });
  };
  if (tool_one_of(tool, {"LS", "Read", "Glob", "Grep", "NotebookRead"}))
    return all_inside(true) && patterns_inside(tool, input, project, outside) ? PermitKind::read_inside
                                                                              : PermitKind::read_outside;
  if (tool_one_of(tool, {"Edit", "Write", "MultiEdit", "NotebookEdit"})) {
    if (permit_request_protected_write(tool, input, scope)) return PermitKind::edit_outside;
    return all_inside(false) ? PermitKind::edit_inside : PermitKind::edit_outside;
  }
  if (permit_shell_tool(tool)) {
    const std::string command = command_of(input);
    PermitKind kind = shell_permit_kind(tool, command, project);
    if (outside || permit_request_protected_write(tool, input, scope)) {
      if (kind == PermitKind::command_inside) kind = PermitKind::command_outside;
      if (kind == PermitKind::delete_inside) kind = PermitKind::delete_outside;
    }
    return kind;
  }
  if (tool_one_of(tool, {"Task", "Agent"})) return PermitKind::command_inside;
  if (tool_one_of(tool, {"TaskGet", "TaskList", "TaskCreate", "TaskUpdate", "TodoWrite"})) return PermitKind::read_inside;
  if (tool_one_of(tool, {"WebFetch", "WebSearch"})) return PermitKind::web;
  if (tool.starts_with("mcp__")) return PermitKind::extension;
  return PermitKind::other;
}

std::optional<Similar> similar_for_command(std::string_view tool, const ShellCommand& command, bool may_allow) {
  if (command.words.empty() || !plain_word(command.words[0])) return std::nullopt;
  std::string value = command.words[0].text;
  if (command.words.size() > 1 && plain_word(command.words[1])) value += " " + command.words[1].text;
  return Similar{SimilarKind::command_prefix, value, std::string(tool), value + ":*", may_allow};
}

std::optional<CommandParts> permit_command_parts(std::string_view tool, const Json& input, const PermitScope& scope,
                                                 PermitKind kind, const PermitKinds& mode_kinds) {
  return permit_command_parts(tool, input, scope, kind, mode_kinds, permit_rules_or_none(scope.project_folder));
}

std::optional<CommandParts> permit_command_parts(std::string_view tool, const Json& input, const PermitScope& scope,
                                                 PermitKind kind, const PermitKinds& mode_kinds,
                                                 const std::vector<PermitRule>& rules) {
  if (!permit_shell_tool(tool)) return std::nullopt;
  const ShellProject project = permit_scope_shell(scope);
  ShellCheck check = shell_check_new(project, permit_shell_dialect(tool));
  check.command_records.emplace();
  shell_destroy_check(command_of(input), check);
  const std::vector<ShellCommandRecord>& records = *check.command_records;
  if (records.size() < 2) return std::nullopt;
  CommandParts out;
  out.several = (kind == PermitKind::command_inside || kind_let_through(mode_kinds, kind)) &&
                !permit_request_protected_write(tool, input, scope);
  const auto prefixes = command_allow_prefixes(rules, tool);
  std::vector<const ShellCommand*> listed;
  for (const ShellCommandRecord& r : records) {
    bool covered = r.kind != PermitKind::destructive && kind_let_through(mode_kinds, r.kind);
    if (!covered && r.kind == PermitKind::command_inside) {
      covered = std::any_of(prefixes.begin(), prefixes.end(),
                            [&](const std::vector<std::string>& p) { return prefix_covers(p, r.command); });
    }
    if (covered) continue;
    out.several = false;
    const std::string text = part_text(r.command);
    const bool repeat =
        std::any_of(out.parts.begin(), out.parts.end(), [&](const CommandPart& p) { return p.text == text; });
    if (repeat) continue;
    out.parts.push_back(CommandPart{text, r.kind});
    listed.push_back(&r.command);
  }
  // The rule all listed parts share, when each gives the same one.
  const bool all_inside = std::all_of(out.parts.begin(), out.parts.end(),
                                      [](const CommandPart& p) { return p.kind == PermitKind::command_inside; });
  std::optional<Similar> first;
  bool shared = !listed.empty();
  for (const ShellCommand* c : listed) {
    std::optional<Similar> s = similar_for_command(tool, *c, all_inside);
    if (!s || (first && s->content != first->content)) {
      shared = false;
      break;
    }
    if (!first) first = std::move(s);
  }
  if (shared) out.shared = first;
  if (out.parts.size() > kMostParts) out.parts.resize(kMostParts);
  return out;
}

std::optional<Similar> permit_request_paths(std::string_view tool, const Json& input, PermitKind kind,
                                            const PermitScope& scope) {
  const ShellProject project = permit_scope_shell(scope);
  const bool folder_tool = tool_one_of(tool, {"LS", "Glob", "Grep"});
  const bool read_tool = tool == "Read";
  const bool edit_tool = tool_one_of(tool, {"Edit", "Write", "MultiEdit", "NotebookEdit"});
  if (folder_tool || read_tool || edit_tool) {
    const std::optional<std::string> written = permit_input_path(input);
    if (!written || text_trim(*written).empty()) return std::nullopt;
    const std::optional<std::string> path = shell_arg_to_path(*written, project.project_folder);
    if (!path) return std::nullopt;
    const std::string folder = folder_tool ? path_clean(*path) : parent_folder(*path);
    return folder_similar(edit_tool ? SimilarKind::folder_edit : SimilarKind::folder_read,
                          edit_tool ? "Edit" : "Read", folder, project);
  }
  if (tool == "WebFetch") {
    const Json& url = json_member(input, "url");
    if (!url.is_string()) return std::nullopt;
    const std::string u = url.get<std::string>();
    const size_t scheme = u.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    std::string host = u.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.starts_with('[')) {
      host = host.substr(0, host.find(':'));
    } else if (const size_t close = host.find(']'); close != std::string::npos) {
      host = host.substr(0, close + 1);
    }
    host = text_lower(host);
    // A rule names the host as written; anything but a plain name or address could widen it.
    if (!rule_host_plain(host)) return std::nullopt;
    return Similar{SimilarKind::domain, host, "WebFetch", "domain:" + host, true};
  }
  if (permit_shell_tool(tool)) {
    const std::string command = command_of(input);
    if (kind == PermitKind::delete_outside || kind == PermitKind::command_outside) {
      if (auto folder = outside_folder_similar(tool, command, scope)) return folder;
    }
    const std::vector<ShellCommand> commands = shell_script_commands(command, permit_shell_dialect(tool));
    if (commands.size() != 1) return std::nullopt;
    return similar_for_command(tool, commands.front(), kind == PermitKind::command_inside);
  }
  if (tool == "CodexCommand") return std::nullopt;
  return Similar{SimilarKind::tool, std::string(tool), std::string(tool), "", kind != PermitKind::destructive};
}

OutsideLook permit_read_outside_text(std::string_view tool, const Json& input, const Json& request, PermitKind kind,
                                     const PermitScope& scope) {
  const ShellProject project = permit_scope_shell(scope);
  if (kind == PermitKind::read_outside) {
    const std::optional<std::string> written = permit_input_path(input);
    const std::optional<std::string> path =
        written && !text_trim(*written).empty() ? shell_arg_to_path(*written, project.project_folder) : std::nullopt;
    if (!path) return {"the file it reads is not written out", false};
    if (written->starts_with("//") || written->starts_with("\\\\"))
      return {"a path of another machine, or one in its long form", false};
    if (auto blocked = blocked_absolute(request, project)) {
      OutsideLook look = outside_look_of(look_read_tool_path(*blocked, tool == "Grep", project));
      if (look.reason) return look;
    }
    if (tool == "LS" || tool == "Glob") return {};
    if (tool == "Grep" || tool == "Read" || tool == "NotebookRead")
      return outside_look_of(look_read_tool_path(*path, tool == "Grep", project));
    return {"a tool that is not known to only read", false};
  }
  if (kind == PermitKind::command_outside && permit_shell_tool(tool)) {
    return outside_look_of(look_shell_command(tool, command_of(input), project));
  }
  return {"no request about reading outside the project", false};
}

}  // namespace tv
