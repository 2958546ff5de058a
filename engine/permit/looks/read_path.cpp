// Reading the path of a word.
#include "engine/permit/looks/read_path.h"

#include <algorithm>
#include <array>

#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace {

constexpr size_t kBraceAlternativesMost = 64;

std::string slashes_forward(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

size_t brace_match(std::string_view text, size_t open) {
  int depth = 1;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The alternatives of a Bash brace group path; none when the braces are of another kind.
std::optional<std::vector<std::string>> brace_expand(const std::string& path) {
  std::vector<std::string> pending{path};
  std::vector<std::string> done;
  while (!pending.empty()) {
    std::string item = std::move(pending.back());
    pending.pop_back();
    const size_t open = item.find('{');
    if (open == std::string::npos) {
      if (item.find('}') != std::string::npos) return std::nullopt;
      done.push_back(std::move(item));
      continue;
    }
    const size_t close = brace_match(item, open);
    if (close == std::string::npos) return std::nullopt;
    const std::string inner = item.substr(open + 1, close - open - 1);
    if (inner.find('{') != std::string::npos || inner.find("..") != std::string::npos ||
        inner.find(',') == std::string::npos)
      return std::nullopt;
    const std::string before = item.substr(0, open);
    const std::string after = item.substr(close + 1);
    size_t at = 0;
    while (true) {
      const size_t comma = inner.find(',', at);
      pending.push_back(before + inner.substr(at, comma - at) + after);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    if (done.size() + pending.size() > kBraceAlternativesMost) return std::nullopt;
  }
  return done;
}

LookOutcome pattern_read(LookContext& looks, const std::string& alternative, ReadMode mode) {
  std::vector<std::string> parts;
  std::string prefix;
  bool fixed = true;
  size_t at = 0;
  while (at <= alternative.size()) {
    size_t slash = alternative.find('/', at);
    if (slash == std::string::npos) slash = alternative.size();
    const std::string part = alternative.substr(at, slash - at);
    if (part.find_first_of("*?[]") != std::string::npos) fixed = false;
    if (fixed) prefix += (at == 0 ? "" : "/") + part;
    if (!part.empty()) parts.push_back(part);
    at = slash + 1;
  }
  if (!prefix.empty() && path_is_secret(prefix, looks.project)) return look_keys_objection(prefix);
  if (!path_inside_allowed(looks.project, prefix) && path_names_secret(alternative))
    return look_keys_objection(alternative);
  std::vector<std::string> found;
  if (LookOutcome budget = glob_paths_expand(looks, alternative.starts_with('/') ? "/" : "", parts, found))
    return budget;
  for (const std::string& path : found) {
    if (LookOutcome out = read_reaches_secret(looks, path, mode)) return out;
  }
  return std::nullopt;
}

}  // namespace

bool path_is_other_machine(std::string_view text) {
  const std::string s = slashes_forward(text);
  return s.size() > 1 && s.starts_with("//");
}

bool text_has_pattern(std::string_view text, bool braces_plain) {
  return text.find_first_of(braces_plain ? "*?[]" : "*?[]{}") != std::string_view::npos;
}

LookOutcome look_read_path(LookContext& looks, const LookWord& word, ReadMode mode) {
  if (!word.known) return look_objection("where " + word.written + " leads is not known");
  if (looks.powershell && word.text.find(',') != std::string::npos) {
    size_t at = 0;
    while (at <= word.text.size()) {
      size_t comma = word.text.find(',', at);
      if (comma == std::string::npos) comma = word.text.size();
      const std::string piece = word.text.substr(at, comma - at);
      const std::string trimmed(text_trim(piece));
      if (!trimmed.empty()) {
        LookWord one = word;
        one.text = trimmed;
        one.written = piece;
        if (LookOutcome out = look_read_path(looks, one, mode)) return out;
      }
      at = comma + 1;
    }
    return std::nullopt;
  }
  const std::string text(text_trim(word.text));
  if (text.empty() || look_quiet_target(unicode_lower(text))) return std::nullopt;
  const std::string copy = slashes_forward(text);
  if (copy.size() > 1 && copy.starts_with("//")) return look_objection("a path of another machine, or one in its long form");
  if (const size_t colon = copy.find(':'); colon != std::string::npos && colon >= 2 &&
                                           std::all_of(copy.begin(), copy.begin() + colon, [](char c) {
                                             return ascii_letter(static_cast<unsigned char>(c)) ||
                                                    (c >= '0' && c <= '9') || c == '.';
                                           }))
    return look_objection("a place that is no file of a disk");
  const bool drive = copy.size() >= 2 && ascii_letter(static_cast<unsigned char>(copy[0])) && copy[1] == ':';
  if (drive && (copy.size() < 3 || copy[2] != '/')) return look_objection("a file of whatever folder that drive stands in");
  std::vector<std::string> bases;
  if (drive || copy.starts_with('/')) {
    bases.push_back("/");
  } else if (looks.current_folders) {
    for (const auto& folder : *looks.current_folders) bases.push_back(folder.first);
  } else {
    return look_objection("the folder the command is in is not known");
  }
  for (const std::string& base : bases) {
    const std::optional<std::string> path = shell_arg_to_path(text, base);
    if (!path) return look_objection("where " + text + " leads is not known");
    const std::string key = path_key(*path);
    if (key.starts_with("dev/")) return look_objection("a device of the machine read as a file");
    if (key.starts_with("proc/") && std::count(key.begin(), key.end(), '/') >= 2)
      return look_keys_objection(*path);
    if (!text_has_pattern(text, looks.powershell)) {
      if (LookOutcome out = read_reaches_secret(looks, *path, mode)) return out;
      continue;
    }
    const std::string forward = slashes_forward(*path);
    std::vector<std::string> alternatives{forward};
    if (!looks.powershell && forward.find_first_of("{}") != std::string::npos) {
      std::optional<std::vector<std::string>> expanded = brace_expand(forward);
      if (!expanded) return look_objection("braces of a kind that is not worked out");
      alternatives = std::move(*expanded);
    }
    for (const std::string& alternative : alternatives) {
      if (LookOutcome out = pattern_read(looks, alternative, mode)) return out;
    }
  }
  return std::nullopt;
}

}  // namespace tv
