// The tool files sync plan. See plan.h.
#include "engine/tool_files/plan.h"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "platform/folders.h"

namespace tv {

namespace {

constexpr std::string_view kNotesHeading = "## Notes Claude Code keeps about this project";

bool plan_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Words: runs of characters between Unicode white space.
std::vector<std::string_view> plan_words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space_at = [&](size_t at, size_t* len) {
    // Decode one UTF-8 character to test it for white space.
    unsigned char c = static_cast<unsigned char>(line[at]);
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    n = std::min(n, line.size() - at);
    char32_t cp = c;
    if (n == 2) cp = ((c & 0x1F) << 6) | (line[at + 1] & 0x3F);
    if (n == 3) cp = ((c & 0x0F) << 12) | ((line[at + 1] & 0x3F) << 6) | (line[at + 2] & 0x3F);
    if (n == 4) cp = ((c & 0x07) << 18) | ((line[at + 1] & 0x3F) << 12) | ((line[at + 2] & 0x3F) << 6) | (line[at + 3] & 0x3F);
    *len = n;
    return is_white_space(cp);
  };
  size_t start = std::string_view::npos;
  while (i < line.size()) {
    size_t len = 1;
    bool space = space_at(i, &len);
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

bool import_word_of_other_file(std::string_view w) {
  if (w.size() < 3 || w[0] != '@' || agents_import_word(w)) return false;
  if (w.find('/') == std::string_view::npos && w.find('.') == std::string_view::npos) return false;
  if (w.find("@@") != std::string_view::npos) return false;
  const char c = w[1];
  return ascii_letter(static_cast<unsigned char>(c)) || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '~';
}

int64_t plan_line_count(std::string_view text) { return static_cast<int64_t>(markdown_lines_fenced(text).size()); }

Json plan_text_json(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

std::string tool_text_normalise(std::string_view text) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  return std::string(text_trim(s));
}

std::vector<std::pair<std::string_view, bool>> markdown_lines_fenced(std::string_view text) {
  std::vector<std::pair<std::string_view, bool>> out;
  bool fenced = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(0, len);
    text.remove_prefix(len);
    std::string_view lead = text_trim(line);
    // text_trim also trims the end; only the start matters for a fence.
    if (lead.starts_with("```") || lead.starts_with("~~~")) {
      fenced = !fenced;
      out.emplace_back(line, true);
    } else {
      out.emplace_back(line, fenced);
    }
  }
  return out;
}

std::optional<std::pair<int, std::string>> markdown_heading_parse(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i > 3) return std::nullopt;
  size_t hashes = 0;
  while (i + hashes < line.size() && line[i + hashes] == '#') ++hashes;
  if (hashes == 0 || hashes >= 7) return std::nullopt;
  const size_t after = i + hashes;
  if (after < line.size() && line[after] != ' ' && line[after] != '\t' && line[after] != '\r' && line[after] != '\n') return std::nullopt;
  std::string_view title = text_trim(line.substr(after));
  while (!title.empty() && title.back() == '#') title.remove_suffix(1);
  return std::pair{static_cast<int>(hashes), std::string(text_trim(title))};
}

std::vector<std::pair<std::string, std::string>> markdown_parts_split(std::string_view text) {
  const auto lines = markdown_lines_fenced(text);
  int smallest = 7;
  for (const auto& [line, fenced] : lines)
    if (!fenced)
      if (auto h = markdown_heading_parse(line)) smallest = std::min(smallest, h->first);
  std::vector<std::pair<std::string, std::string>> parts;
  if (smallest == 7) {
    if (!text.empty()) parts.emplace_back("", std::string(text));
    return parts;
  }
  const int cut = smallest == 1 ? 2 : smallest;
  std::string title, collected;
  for (const auto& [line, fenced] : lines) {
    auto h = fenced ? std::nullopt : markdown_heading_parse(line);
    if (h && h->first <= cut) {
      if (!collected.empty()) parts.emplace_back(title, collected);
      collected.clear();
      title = h->second;
    }
    collected += line;
  }
  if (!collected.empty()) parts.emplace_back(title, collected);
  return parts;
}

bool agents_import_word(std::string_view word) {
  if (!word.starts_with("@")) return false;
  std::string rest(word.substr(1));
  while (!rest.empty() && (rest.back() == ')' || rest.back() == ',' || rest.back() == '.' || rest.back() == ';')) rest.pop_back();
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::vector<std::string> parts;
  size_t at = 0;
  while (true) {
    size_t slash = rest.find('/', at);
    parts.push_back(rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (!ascii_iequal(parts.back(), "AGENTS.md")) return false;
  for (const auto& p : parts)
    if (p != "." && p != ".." && !ascii_iequal(p, "AGENTS.md")) return false;
  return true;
}

std::string text_paragraph_end(std::string_view text, std::string_view line_end) {
  if (text_trim(text).empty()) return "";
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(text) + std::string(line_end) + std::string(line_end);
}

std::string path_home_relative(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto home = platform::home_dir();
  if (!home) return p;
  std::string h = *home;
  std::replace(h.begin(), h.end(), '\\', '/');
  if (h.size() < p.size() && ascii_iequal(std::string_view(p).substr(0, h.size()), h) && p[h.size()] == '/') return "~" + p.substr(h.size());
  return p;
}

std::expected<ToolFilesPlan, FileProblem> tool_files_sync(const std::string& project, const std::optional<std::string>& memory_folder,
                                                          const std::map<int64_t, std::string>& sides,
                                                          const std::map<int64_t, std::string>& reasons) {
  ToolFilesPlan plan;
  const std::string top = project + "/CLAUDE.md", dot = project + "/.claude/CLAUDE.md";
  plan.claude_in_dot = !plan_regular_file(top) && plan_regular_file(dot);
  plan.claude_path = plan.claude_in_dot ? dot : top;
  plan.agents_path = project + "/AGENTS.md";
  auto claude = text_file_read(plan.claude_path);
  if (!claude) return std::unexpected(claude.error());
  auto agents = text_file_read(plan.agents_path);
  if (!agents) return std::unexpected(agents.error());
  plan.claude_before = *claude;
  plan.agents_before = *agents;
  plan.hash = (claude->has_value() ? sha256_hex(**claude) : "absent") + ":" + (agents->has_value() ? sha256_hex(**agents) : "absent");
  std::optional<std::string> c = *claude;
  if (c && c->starts_with("\xEF\xBB\xBF")) c->erase(0, 3);
  const std::optional<std::string>& a = *agents;

  if (!c && !a) {
    plan.state = "none";
  } else if (c && !a) {
    plan.state = "claude_only";
  } else if (!c) {
    plan.state = "agents_only";
  } else {
    bool imports = false;
    for (const auto& [line, fenced] : markdown_lines_fenced(*c))
      if (!fenced)
        for (auto w : plan_words(line)) imports = imports || agents_import_word(w);
    plan.state = imports ? "shared" : tool_text_normalise(*c) == tool_text_normalise(*a) ? "same" : "differ";
  }
  const std::string_view base_text = c ? std::string_view(*c) : a ? std::string_view(*a) : std::string_view();
  const std::string e = base_text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  const auto claude_parts = c ? markdown_parts_split(*c) : std::vector<std::pair<std::string, std::string>>{};
  const auto agents_parts = a ? markdown_parts_split(*a) : std::vector<std::pair<std::string, std::string>>{};
  std::vector<std::string> claude_norm, agents_norm;
  for (const auto& p : claude_parts) claude_norm.push_back(tool_text_normalise(p.second));
  for (const auto& p : agents_parts) agents_norm.push_back(tool_text_normalise(p.second));
  for (size_t i = 0; i < claude_parts.size(); ++i) {
    ToolFilePart part;
    part.id = static_cast<int64_t>(i);
    part.from = "claude";
    part.title = claude_parts[i].first;
    part.text = claude_parts[i].second;
    part.lines = plan_line_count(part.text);
    part.twin = std::find(agents_norm.begin(), agents_norm.end(), claude_norm[i]) != agents_norm.end();
    auto chosen = sides.find(*part.id);
    auto reason = reasons.find(*part.id);
    part.side = chosen != sides.end() ? chosen->second : reason != reasons.end() ? "claude" : "shared";
    if (part.twin) part.side = "shared";
    if (reason != reasons.end()) part.why = reason->second;
    plan.parts.push_back(std::move(part));
  }
  for (size_t i = 0; i < agents_parts.size(); ++i) {
    ToolFilePart part;
    part.from = "agents";
    part.title = agents_parts[i].first;
    part.text = agents_parts[i].second;
    part.lines = plan_line_count(part.text);
    part.side = "shared";
    part.twin = std::find(claude_norm.begin(), claude_norm.end(), agents_norm[i]) != claude_norm.end();
    plan.parts.push_back(std::move(part));
  }

  std::optional<std::string> shown;
  if (memory_folder && plan_regular_file(*memory_folder + "/MEMORY.md") && plan.state != "none" && plan.state != "shared") {
    shown = path_home_relative(*memory_folder);
    bool mentioned = false;
    if (a) {
      std::string slashed = *a;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      std::string bare = *shown;
      while (!bare.empty() && bare.front() == '~') bare.erase(0, 1);
      mentioned = a->find(kNotesHeading) != std::string::npos || slashed.find(bare) != std::string::npos;
    }
    if (mentioned) shown.reset();
  }

  if (plan.state == "none" || plan.state == "shared") {
    plan.claude_after = plan.claude_before;
    plan.agents_after = plan.agents_before;
  } else {
    std::string kept, moved;
    for (const auto& p : plan.parts) {
      if (p.from != "claude" || p.twin) continue;
      (p.side == "claude" ? kept : moved) += p.text;
    }
    std::string claude_after = std::string(plan.claude_in_dot ? "@../AGENTS.md" : "@AGENTS.md") + e;
    if (!kept.empty()) {
      claude_after += e + kept;
      if (!claude_after.ends_with("\n")) claude_after += e;
    }
    plan.claude_after = claude_after;
    std::string agents_after = a.value_or("");
    bool appended = false;
    if (!moved.empty()) {
      agents_after = text_paragraph_end(agents_after, e) + moved;
      appended = true;
    }
    if (shown) {
      agents_after = text_paragraph_end(agents_after, e) + std::string(kNotesHeading) + e + e +
                     "Claude Code keeps what it learned in earlier sessions of this project in `" + *shown +
                     "` (begin with `MEMORY.md` there). Other tools do not load these notes by themselves: read them when you need "
                     "what was learned before." +
                     e;
      appended = true;
    }
    if (appended && !agents_after.ends_with("\n")) agents_after += e;
    plan.agents_after = agents_after;
    for (const auto& p : plan.parts) {
      if (p.from != "claude" || p.twin || p.side != "shared") continue;
      for (const auto& [line, fenced] : markdown_lines_fenced(p.text)) {
        if (fenced) continue;
        auto words = plan_words(line);
        if (std::any_of(words.begin(), words.end(), import_word_of_other_file)) ++plan.imports_moved;
      }
    }
  }
  plan.changes = plan.claude_after != plan.claude_before || plan.agents_after != plan.agents_before;
  if (shown && plan.changes) plan.notes = shown;
  return plan;
}

std::string tool_files_plan_json(const ToolFilesPlan& plan) {
  Json parts = Json::array();
  for (const auto& p : plan.parts)
    parts.push_back(Json{{"id", p.id ? Json(*p.id) : Json(nullptr)}, {"from", p.from}, {"title", p.title}, {"lines", p.lines},
                         {"text", p.text}, {"side", p.side}, {"twin", p.twin}, {"why", p.why}});
  const int64_t agents_bytes = plan.agents_after ? static_cast<int64_t>(plan.agents_after->size()) : 0;
  const int64_t claude_bytes = plan.claude_after ? static_cast<int64_t>(plan.claude_after->size()) : 0;
  Json j = Json::object();
  j["state"] = plan.state;
  j["claude_path"] = plan.claude_path;
  j["agents_path"] = plan.agents_path;
  j["claude_in_dot"] = plan.claude_in_dot;
  j["claude_before"] = plan_text_json(plan.claude_before);
  j["agents_before"] = plan_text_json(plan.agents_before);
  j["claude_after"] = plan_text_json(plan.claude_after);
  j["agents_after"] = plan_text_json(plan.agents_after);
  j["parts"] = parts;
  j["notes"] = plan_text_json(plan.notes);
  j["imports_moved"] = plan.imports_moved;
  j["hash"] = plan.hash;
  j["changes"] = plan.changes;
  j["sorted_by"] = nullptr;
  j["sort_failed"] = nullptr;
  j["agents_bytes"] = agents_bytes;
  j["claude_bytes"] = claude_bytes;
  j["agents_tokens"] = (agents_bytes + 3) / 4;
  j["claude_tokens"] = (claude_bytes + 3) / 4;
  return json_dump(j);
}

}  // namespace tv
