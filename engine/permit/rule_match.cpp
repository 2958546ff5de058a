// Rule matching against tool requests, and the path form of proposed folder rules.
#include "engine/permit/rule_match.h"

#include <nlohmann/json.hpp>

#include <array>

#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/base/url_host.h"
#include "engine/base/unicode.h"
#include "engine/permit/looks/walk.h"
#include "engine/permit/shell/check.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/parser.h"
#include "engine/permit/shell/words.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 4> kReadTools = {"LS", "Read", "Glob", "Grep"};
constexpr std::array<std::string_view, 4> kEditTools = {"Edit", "Write", "MultiEdit", "NotebookEdit"};

std::string_view rule_tool_name(std::string_view rule) { return rule.substr(0, rule.find('(')); }

// A text member of the tool input; none when absent or not a text.
std::optional<std::string> text_member(const Json& input, const char* name) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(name);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = utf8_step(text, i);
    if (is_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool starts_with_prefix(const ShellCommand& command, const std::vector<std::string>& prefix) {
  if (command.words.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (command.words[i].text != prefix[i]) return false;
  }
  return true;
}

bool command_prefix_matches(const PermitRule& rule, std::string_view tool, const Json& input) {
  if (rule_tool_name(rule.rule) != tool) return false;
  const auto prefix = split_words(rule.value);
  const auto commands = shell_script_commands(text_member(input, "command").value_or(""), permit_shell_dialect(tool));
  if (rule.behavior == "allow") {
    if (prefix.empty() || commands.empty()) return false;
    // A command whose nested scripts lie too deep to be read may hide anything.
    return std::all_of(commands.begin(), commands.end(),
                       [&](const ShellCommand& c) { return !c.too_deep && starts_with_prefix(c, prefix); });
  }
  return std::any_of(commands.begin(), commands.end(),
                     [&](const ShellCommand& c) { return c.too_deep || starts_with_prefix(c, prefix); });
}

bool domain_matches(const PermitRule& rule, std::string_view tool, const Json& input) {
  auto target = web_fetch_target(tool, input);
  if (!target || target->kind != TargetKind::domain) return false;
  const std::string& host = target->subject;
  return host == rule.value ||
         (host.size() > rule.value.size() && host.ends_with(rule.value) &&
          host[host.size() - rule.value.size() - 1] == '.');
}

// A folder rule and a shell command: the rule's folder must be written as an absolute
// "//" form, and the command is judged by the outside paths its verdict notes.
bool folder_matches_shell(const PermitRule& rule, std::string_view tool, const Json& input,
                          const ShellProject& project) {
  if (!rule.value.starts_with("//")) return false;
  const auto folder = shell_arg_to_path(rule.value, project.project_folder);
  if (!folder) return false;
  const std::string key = path_key(*folder);
  const std::string command = text_member(input, "command").value_or("");
  const ShellVerdict verdict = shell_command_findings(command, project, permit_shell_dialect(tool));
  const auto within = [&](const std::string& p) { return path_within_key(key, p); };
  if (rule.behavior != "allow") return std::any_of(verdict.noted_paths.begin(), verdict.noted_paths.end(), within);

  if (verdict.noted_paths.empty() || !std::all_of(verdict.noted_paths.begin(), verdict.noted_paths.end(), within)) {
    return false;
  }
  ShellProject widened = project;
  widened.extra_folders.push_back(*folder);
  if (shell_permit_kind(tool, command, widened) != PermitKind::command_inside) return false;
  // A read rule covers a command only when the command only looks.
  if (rule.kind == PermitRuleKind::folder_read) return !look_shell_command(tool, command, project);
  const PermitKind kind = shell_permit_kind(tool, command, project);
  return kind == PermitKind::command_inside || kind == PermitKind::command_outside;
}

bool folder_matches(const PermitRule& rule, std::string_view tool, const Json& input, const ShellProject& project) {
  if (permit_shell_tool(tool)) return folder_matches_shell(rule, tool, input, project);
  if (rule.kind == PermitRuleKind::folder_read && !one_of(kReadTools, tool)) return false;
  if (rule.kind == PermitRuleKind::folder_edit && !one_of(kEditTools, tool)) return false;

  std::optional<std::string> requested;
  for (const char* name : {"file_path", "path", "notebook_path"}) {
    if ((requested = text_member(input, name))) break;
  }
  if (!requested) return false;
  auto path = shell_arg_to_path(*requested, project.project_folder);
  if (!path) return false;

  std::optional<std::string> folder;
  if (rule.value.starts_with("//")) {
    folder = shell_arg_to_path(rule.value, project.project_folder);
  } else {
    std::string_view rest = rule.value;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    folder = project.project_folder + "/" + std::string(rest);
  }
  if (!folder) return false;
  return path_within_key(path_key(*folder), *path);
}

std::string forward(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool ascii_lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The host of a URL as the fetching side reads it: any run of slashes and backslashes
// after a special scheme, authority ending at the first "/", "\", "?" or "#", user
// information up to the last "@" dropped. A host with anything but letters, digits,
// "-", "." and "_" (percent escapes, other scripts) is not matched at all rather than
// guessed at.
std::optional<std::string> url_host_for_rules(std::string_view url) {
  std::string text;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view t = text;
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.remove_suffix(1);

  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  std::string_view rest = t.substr(colon + 1);
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
  }
  size_t end = rest.find_first_of(special ? std::string_view("/\\?#") : std::string_view("/?#"));
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string host;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    host = authority.substr(0, authority.find(':'));
    for (char& c : host) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') return std::nullopt;
      c = static_cast<char>(std::tolower(u));
    }
  }
  if (host.empty()) return std::nullopt;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace

bool permit_shell_tool(std::string_view tool) { return tool == "Bash" || tool == "PowerShell"; }

ShellDialect permit_shell_dialect(std::string_view tool) {
  return tool == "PowerShell" ? ShellDialect::powershell : ShellDialect::bash;
}

RequestTarget request_target_new(TargetKind kind, std::string subject, std::string_view tool_word,
                                 std::string rule_text) {
  return RequestTarget{kind, std::move(subject), std::string(tool_word), std::move(rule_text)};
}

std::optional<RequestTarget> web_fetch_target(std::string_view tool, const Json& input) {
  if (tool != "WebFetch") return std::nullopt;
  auto url = text_member(input, "url");
  if (!url) return std::nullopt;
  auto host = url_host_for_rules(*url);
  if (!host) return std::nullopt;
  std::string rule = "WebFetch(domain:" + *host + ")";
  return request_target_new(TargetKind::domain, std::move(*host), "WebFetch", std::move(rule));
}

bool permit_rule_matches(const PermitRule& rule, std::string_view tool, const Json& input,
                         const ShellProject& project) {
  try {
    switch (rule.kind) {
      case PermitRuleKind::tool:
        return rule_tool_name(rule.rule) == tool;
      case PermitRuleKind::command_prefix:
        return command_prefix_matches(rule, tool, input);
      case PermitRuleKind::domain:
        return domain_matches(rule, tool, input);
      case PermitRuleKind::folder_read:
      case PermitRuleKind::folder_edit:
        return folder_matches(rule, tool, input, project);
      case PermitRuleKind::folder:
      case PermitRuleKind::other:
        return false;
    }
  } catch (const std::exception&) {
    // Nothing here should throw; a request that makes it do so is covered by no rule.
  }
  return false;
}

PermitKind shell_permit_kind(std::string_view tool, std::string_view command, const ShellProject& project) {
  return shell_flags_kind(shell_command_findings(command, project, permit_shell_dialect(tool)).flags);
}

std::string path_for_rule(std::string_view path, const ShellProject& project) {
  const std::string p = forward(path);
  std::string folder = forward(project.project_folder);
  const std::string path_k = path_key(p);
  const std::string folder_k = path_key(folder);
  if (path_k == folder_k) return "";
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  if (path_inside_project(project, p) && !folder_k.empty() && path_k.starts_with(folder_k + "/")) {
    // The rest after the folder's own text; when the path spells the folder differently
    // (dots, links of text), the absolute forms below name the same place.
    if (p.size() > folder.size() && p[folder.size()] == '/' &&
        ascii_lower_equal(std::string_view(p).substr(0, folder.size()), folder)) {
      return p.substr(folder.size());
    }
  }
  if (p.size() >= 2 && p[1] == ':') {
    return "//" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])))) + p.substr(2);
  }
  // A rooted path: in a rule a single leading "/" means the project folder, so an
  // absolute place takes two.
  if (p.starts_with('/') && !p.starts_with("//")) return "/" + p;
  return p;
}

bool path_within_key(std::string_view key, std::string_view path) {
  const std::string k = path_key(path);
  return k == key || (k.size() > key.size() && k.starts_with(key) && k[key.size()] == '/');
}

}  // namespace tv
