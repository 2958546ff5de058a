// Prompt text cleaning. Everything works on bytes of ASCII markers, so valid UTF-8 in
// stays valid UTF-8 out.
#include "engine/sessions/prompt_clean.h"

#include <array>

#include "engine/base/text.h"

namespace tv {
namespace {

// Blocks that the agent programs or the browser extension insert, removed with their content.
constexpr std::array<std::string_view, 13> kInsertedBlocks = {
    "ide_opened_file",      "ide_selection",        "ide_diagnostics",       "system-reminder",
    "local-command-stdout", "local-command-stderr", "local-command-caveat",  "command-name",
    "command-message",      "command-args",         "user-prompt-submit-hook", "task-notification",
    "browser_instruction"};

constexpr std::string_view kAttachedPhrase = "Attached files, read them from these paths:";

std::string blocks_remove(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(open, pos);
    if (at == std::string_view::npos) break;
    size_t after = at + open.size();
    char next = after < text.size() ? text[after] : '\0';
    bool opens = after < text.size() && (next == '\t' || next == '\n' || next == ' ' || next == '>');
    if (!opens) {
      out.append(text.substr(pos, after - pos));
      pos = after;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    size_t end = text.find(close, at);
    if (end == std::string_view::npos) return out;  // unclosed: the rest goes
    pos = end + close.size();
  }
  out.append(text.substr(pos));
  return out;
}

// One pass of tag removal for one prefix ("<name" or "</name").
std::string prefix_tags_remove(std::string_view text, std::string_view prefix) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(prefix, pos);
    if (at == std::string_view::npos) break;
    size_t after = at + prefix.size();
    size_t gt = std::string_view::npos;
    if (after < text.size() && (text[after] == '\t' || text[after] == ' ' || text[after] == '>')) {
      for (size_t i = after; i < text.size() && text[i] != '\n'; ++i) {
        if (text[i] == '>') {
          gt = i;
          break;
        }
      }
    }
    if (gt == std::string_view::npos) {
      out.append(text.substr(pos, after - pos));
      pos = after;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    pos = gt + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// Whether the list line after the phrase (at p) names an absolute path.
bool attached_list_follows(std::string_view text, size_t p) {
  if (text.substr(p, 2) == "\r\n") {
    p += 2;
  } else if (text.substr(p, 1) == "\n") {
    p += 1;
  } else {
    return false;
  }
  if (text.substr(p, 2) != "- ") return false;
  std::string_view path = text.substr(p + 2);
  if (path.empty()) return false;
  if (path[0] == '/') return true;
  if (path.starts_with("\\\\")) return true;
  return path.size() >= 3 && ascii_letter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::string_view trim_end(std::string_view s) {
  std::string_view t = text_trim(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

std::string tag_blocks_strip(std::string_view text, std::string_view name) {
  std::string once = prefix_tags_remove(text, "</" + std::string(name));
  return prefix_tags_remove(once, "<" + std::string(name));
}

std::string attached_files_strip(std::string_view text) {
  for (size_t at = text.find(kAttachedPhrase); at != std::string_view::npos;
       at = text.find(kAttachedPhrase, at + kAttachedPhrase.size())) {
    bool line_start = at == 0 || text[at - 1] == '\n';
    if (line_start && attached_list_follows(text, at + kAttachedPhrase.size())) {
      return std::string(trim_end(text.substr(0, at)));
    }
  }
  return std::string(text);
}

std::string prompt_lines_tidy(std::string_view text) {
  std::string out;
  // Starts as if after a blank line, so blank lines before the first text are dropped.
  bool after_blank = true;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view kept = trim_end(line);
    if (kept.empty()) {
      if (!after_blank) {
        out.push_back('\n');
        after_blank = true;
      }
    } else {
      out.append(kept);
      out.push_back('\n');
      after_blank = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string(text_trim(out));
}

std::optional<std::string> tag_block_text(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + open.size();
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text_trim(text.substr(start, end - start)));
}

std::optional<std::string> slash_command_text(std::string_view text) {
  auto name = tag_block_text(text, "command-name");
  if (!name || name->empty()) return std::nullopt;
  std::string out = name->starts_with('/') ? *name : "/" + *name;
  auto args = tag_block_text(text, "command-args");
  if (args && !args->empty()) out += " " + *args;
  return out;
}

std::string prompt_text_clean(std::string_view text) {
  std::string s(text);
  for (auto name : kInsertedBlocks) s = blocks_remove(s, name);
  s = tag_blocks_strip(s, "pasted_content");
  s = tag_blocks_strip(s, "user_query");
  std::string cut = attached_files_strip(s);
  if (!text_trim(cut).empty()) s = std::move(cut);
  return prompt_lines_tidy(text_trim(s));
}

}  // namespace tv
