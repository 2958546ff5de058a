// Steps of a session. See step_lines.h.
#include "engine/sessions/step_lines.h"

#include <map>

#include "engine/base/text.h"
#include "engine/sessions/records.h"

namespace tv {

namespace {

std::vector<std::string_view> step_text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool step_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

LogStep step_lines_make(StepKind kind, std::string_view name, std::string_view text) {
  std::string detail;
  for (std::string_view line : step_text_lines(text)) {
    std::string_view t = text_trim(line);
    if (t.empty()) continue;
    if (!detail.empty()) detail += " \u23CE ";
    detail += t;
  }
  LogStep step;
  step.kind = kind;
  step.name = std::string(name);
  step.detail = text_cut_chars(detail, 300) == detail ? detail : text_cut_chars(detail, 299);
  return step;
}

std::pair<int64_t, int64_t> line_change_counts(std::string_view old_text, std::string_view new_text) {
  std::map<std::string_view, int64_t> balance;
  for (auto l : step_text_lines(old_text)) --balance[l];
  for (auto l : step_text_lines(new_text)) ++balance[l];
  int64_t added = 0, removed = 0;
  for (const auto& [line, n] : balance) (n > 0 ? added : removed) += n > 0 ? n : -n;
  return {added, removed};
}

int64_t text_line_count(std::string_view text) { return static_cast<int64_t>(step_text_lines(text).size()); }

std::string tool_name_display(std::string_view name) {
  if (!name.starts_with("mcp__")) return std::string(name);
  std::string_view rest = name.substr(5);
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos || sep == 0) return std::string(name);
  return std::string(rest.substr(0, sep)) + ": " + std::string(rest.substr(sep + 2));
}

std::vector<LogStep> patch_steps(std::string_view tool, std::string_view patch) {
  static constexpr std::string_view kHeads[] = {"*** Add File: ", "*** Update File: ", "*** Delete File: "};
  std::vector<LogStep> out;
  for (std::string_view line : step_text_lines(patch)) {
    bool head = false;
    for (auto h : kHeads) {
      if (line.starts_with(h)) {
        out.push_back(step_lines_make(StepKind::edit, tool, line.substr(h.size())));
        head = true;
        break;
      }
    }
    if (head || out.empty() || line.starts_with("***") || line.starts_with("@@")) continue;
    if (line.starts_with("+")) ++out.back().added;
    if (line.starts_with("-")) ++out.back().removed;
  }
  if (out.empty()) out.push_back(step_lines_make(StepKind::edit, tool, ""));
  return out;
}

std::vector<LogStep> exec_script_steps(std::string_view script) {
  std::vector<LogStep> out;
  constexpr std::string_view kCall = "tools.";
  for (size_t at = script.find(kCall); at != std::string_view::npos; at = script.find(kCall, at + 1)) {
    if (at > 0 && step_ident_char(script[at - 1])) continue;
    size_t end = at + kCall.size();
    while (end < script.size() && step_ident_char(script[end])) ++end;
    if (end == at + kCall.size() || end >= script.size() || script[end] != '(') continue;
    std::string_view name = script.substr(at + kCall.size(), end - at - kCall.size());
    if (name == "exec_command" || name == "shell" || name == "shell_command") {
      out.push_back(step_lines_make(StepKind::command, name, ""));
    } else if (name == "apply_patch") {
      out.push_back(step_lines_make(StepKind::edit, name, ""));
    } else if (name == "view_image") {
      out.push_back(step_lines_make(StepKind::read, name, ""));
    } else {
      out.push_back(step_lines_make(StepKind::tool, name, tool_name_display(name)));
    }
  }
  return out;
}

}  // namespace tv
