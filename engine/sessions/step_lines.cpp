// Steps of a session. See step_lines.h.
#include "engine/sessions/step_lines.h"

#include <algorithm>
#include <map>

#include "engine/base/text.h"
#include "engine/base/utf8.h"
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

namespace {

// Tools of the program's own bookkeeping (waiting, plans, agents, the clock, permissions):
// no step.
constexpr std::string_view kScriptQuietTools[] = {"",           "wait",           "write_stdin",        "update_plan",
                                                  "list_agents", "clock__curr_time", "request_permissions"};

size_t script_skip_space(std::string_view s, size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r' || s[at] == '\f' || s[at] == '\v')) ++at;
  return at;
}

// Up to four characters after "\u" as a hexadecimal number: one leading "+" allowed, a
// lone sign is none.
std::optional<uint32_t> script_hex_number(std::string_view digits) {
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

size_t script_utf8_len(unsigned char c) { return c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1; }

LogStep script_arg_step(StepKind kind, std::string_view name, std::string_view script, size_t args, std::string_view key) {
  return step_lines_make(kind, name, script_call_argument(script, args, key).value_or(""));
}

}  // namespace

std::optional<std::pair<std::string, size_t>> script_string_literal(std::string_view script, size_t at) {
  if (at >= script.size()) return std::nullopt;
  char quote = script[at];
  if (quote != '"' && quote != '\'' && quote != '`') return std::nullopt;
  std::string out;
  size_t i = at + 1;
  while (i < script.size()) {
    char c = script[i];
    if (c == quote) return std::pair{std::move(out), i + 1};
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= script.size()) return std::nullopt;
    char e = script[i + 1];
    i += 2;
    if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'r') {
      // dropped: details and patches count lines by line feeds alone
    } else if (e == 'u') {
      size_t end = i;
      for (int k = 0; k < 4 && end < script.size(); ++k) end += script_utf8_len(static_cast<unsigned char>(script[end]));
      end = std::min(end, script.size());
      auto v = script_hex_number(script.substr(i, end - i));
      i = end;
      if (v && *v <= 0x10FFFF && (*v < 0xD800 || *v > 0xDFFF)) utf8_append(out, static_cast<char32_t>(*v));
    } else {
      out += e;
    }
  }
  return std::nullopt;
}

std::optional<std::string> script_call_argument(std::string_view script, size_t start, std::string_view key) {
  if (start > script.size()) return std::nullopt;
  size_t next = script.find("tools.", start);
  size_t area_end = (next == std::string_view::npos || next == start) ? script.size() : next;
  std::string_view area = script.substr(0, area_end);
  for (std::string k : {std::string(key) + ":", "\"" + std::string(key) + "\":"}) {
    size_t at = area.find(k, start);
    if (at == std::string_view::npos) continue;
    if (auto lit = script_string_literal(script, script_skip_space(script, at + k.size()))) return std::move(lit->first);
  }
  return std::nullopt;
}

std::optional<std::string> script_patch_argument(std::string_view script, size_t start) {
  if (auto lit = script_string_literal(script, script_skip_space(script, start))) return std::move(lit->first);
  return script_call_argument(script, start, "input");
}

std::vector<LogStep> script_tool_steps(std::string_view script) {
  std::vector<LogStep> out;
  constexpr std::string_view kCall = "tools.";
  size_t at = 0;
  while ((at = script.find(kCall, at)) != std::string_view::npos) {
    size_t begin = at + kCall.size();
    size_t end = begin;
    while (end < script.size() && step_ident_char(script[end])) ++end;
    at = end;
    if (end >= script.size() || script[end] != '(') continue;
    std::string_view name = script.substr(begin, end - begin);
    size_t args = end + 1;
    if (std::find(std::begin(kScriptQuietTools), std::end(kScriptQuietTools), name) != std::end(kScriptQuietTools)) continue;
    if (name == "exec_command") {
      out.push_back(script_arg_step(StepKind::command, name, script, args, "cmd"));
    } else if (name == "view_image") {
      out.push_back(script_arg_step(StepKind::read, name, script, args, "path"));
    } else if (name == "web_search" || name == "web__run") {
      out.push_back(script_arg_step(StepKind::web, name, script, args, "q"));
    } else if (name == "apply_patch") {
      for (auto& step : patch_steps("apply_patch", script_patch_argument(script, args).value_or(""))) out.push_back(std::move(step));
    } else if (name == "image_gen__imagegen") {
      out.push_back(step_lines_make(StepKind::tool, name, "image"));
    } else if (name.size() >= 5 && name.starts_with("mcp__")) {
      auto title = script_call_argument(script, args, "title");
      out.push_back(step_lines_make(StepKind::tool, name, title ? *title : tool_name_display(name)));
    } else {
      out.push_back(step_lines_make(StepKind::tool, name, name));
    }
  }
  return out;
}

}  // namespace tv
