// Path words and where they lie; see path_words.h.
#include "engine/permit/shell/path_words.h"

#include <array>
#include <optional>

#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/arg_words.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/path_forms.h"
#include "engine/permit/shell/path_values.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace {

// First segments of rooted paths that name system places rather than options.
constexpr std::array<std::string_view, 33> kSystemRoots = {
    "etc",     "home",     "usr",     "var",     "tmp",     "dev",      "proc",          "mnt",        "opt",
    "bin",     "sbin",     "lib",     "lib64",   "root",    "sys",      "run",           "boot",       "srv",
    "media",   "users",    "volumes", "applications", "library", "system", "private",  "cygdrive",   "mingw64",
    "mingw32", "ucrt64",   "clang64", "windows", "program files", "programdata"};

constexpr std::array<std::string_view, 8> kHarmlessTargets = {"-",          "nul",        "$null",       "/dev/null",
                                                              "/dev/tty",   "/dev/stdin", "/dev/stdout", "/dev/stderr"};

bool starts_with_drive(std::string_view t) { return t.size() >= 2 && ascii_letter(t[0]) && t[1] == ':'; }

std::string base_folder(const ShellCheck& check) {
  return check.current_folder ? *check.current_folder : std::string(kNowhereFolder);
}

// The first segment of a rooted word that is not empty, "." or "..", lower-cased; none when
// every segment is one of those.
std::optional<std::string> first_real_segment(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t sep = p.find_first_of("/\\", i);
    if (sep == std::string_view::npos) sep = p.size();
    std::string_view seg = p.substr(i, sep - i);
    if (!seg.empty() && seg != "." && seg != "..") return unicode_lower(seg);
    i = sep + 1;
  }
  return std::nullopt;
}

// A rooted word whose first segment is plainly no place on disk (a Windows-style switch such
// as /quiet, or a made-up root).
bool option_like_root(const ShellCheck& check, const std::string& p) {
  if (!p.starts_with('/') || p.starts_with("//")) return false;
  std::optional<std::string> seg = first_real_segment(p);
  if (!seg) return false;
  if (seg->find_first_of("*?[]{}") != std::string::npos) return false;
  if (seg->size() == 1 && ascii_letter((*seg)[0])) return false;  // a drive in the /c/... form
  for (std::string_view root : kSystemRoots) {
    if (*seg == root) return false;
  }
  return !check.strict_roots;
}

}  // namespace

bool path_under_unknown_folder(std::string_view resolved) {
  if (path_key(resolved).starts_with(shell_nowhere_key)) return true;
  return resolved.starts_with(kNowhereFolder) &&
         (resolved.size() == kNowhereFolder.size() || resolved[kNowhereFolder.size()] == '/');
}

bool shell_word_looks_like_path(std::string_view text) {
  if (text.empty() || text.find("://") != std::string_view::npos) return false;
  if (starts_with_drive(text)) {
    if (text.size() == 2 || text[2] == '/' || text[2] == '\\') return true;
    if (text[2] != ':') return true;  // drive-relative, such as C:x
  }
  if (text.find('/') != std::string_view::npos) return true;
  if (text.starts_with('.') || text.starts_with('~') || text.starts_with("\\\\")) return true;
  if (text.find("..\\") != std::string_view::npos) return true;
  if (text.find('\\') != std::string_view::npos && text.find('$') != std::string_view::npos) return true;
  const std::string lower = ascii_lower(text);
  return lower.find("%userprofile%") != std::string::npos || lower.find("%appdata%") != std::string::npos;
}

bool shell_word_looks_like_location(std::string_view text) {
  if (text.starts_with('~')) return true;
  if (text.size() == 2 && starts_with_drive(text)) return true;
  if (text.size() > 2 && starts_with_drive(text)) {
    if (text[2] == '/' || text[2] == '\\') return true;
    if (text[2] != ':') return text.find("://") == std::string_view::npos;
  }
  if (text.starts_with("\\\\")) return true;
  if (text.starts_with("//")) return !shell_word_is_option(text, false);
  if ((text.size() >= 3 && (text.starts_with("../") || text.starts_with("..\\"))) || text == "..") return true;
  return registry_path_text(ascii_lower(text));
}

bool shell_path_stays_inside(const ShellCheck& check, std::string_view text) {
  const std::string lower = unicode_lower(text);
  for (std::string_view target : kHarmlessTargets) {
    if (lower == target) return true;
  }
  if (registry_path_text(lower)) return false;
  std::optional<std::string> p = shell_word_variables_blanked(check, text);
  if (!p) return false;
  if (option_like_root(check, *p)) return true;
  std::optional<std::string> resolved = shell_arg_to_path(*p, base_folder(check));
  if (!resolved) return false;
  if (!check.current_folder && path_under_unknown_folder(*resolved)) return false;
  return check.project && path_inside_project(*check.project, *resolved);
}

void shell_path_note_outside(ShellCheck& check, std::string_view text) {
  std::optional<std::string> p = shell_word_variables_blanked(check, text);
  if (!p) return;
  std::optional<std::string> resolved = shell_arg_to_path(*p, base_folder(check));
  if (!resolved || path_under_unknown_folder(*resolved)) return;
  // One word is often judged by more than one rule in a row; it is noted once.
  if (!check.noted_paths.empty() && check.noted_paths.back() == *resolved) return;
  check.noted_paths.push_back(std::move(*resolved));
}

bool shell_word_is_outside_path(const ShellCheck& check, std::string_view text) {
  return (shell_word_looks_like_path(text) || shell_word_looks_like_location(text)) &&
         !shell_path_stays_inside(check, text);
}

bool shell_path_is_listed_folder(const ShellCheck& check, std::string_view text) {
  if (!check.project || check.project->exact_folders.empty() || !check.current_folder) return false;
  std::optional<std::string> p = shell_word_variables_blanked(check, text);
  if (!p) return false;
  std::optional<std::string> resolved = shell_arg_to_path(*p, *check.current_folder);
  return resolved && path_equals_any(check.project->exact_folders, *resolved);
}

bool shell_word_may_leave_project(ShellCheck& check, const ShellWord& word) {
  const std::string_view cut = shell_cut_trailing_commas(word.text);
  const std::string expanded = shell_word_expand(check, cut);
  if (word.joined) return true;
  if (shell_word_is_unknown_variable(check, cut) || shell_word_mentions_unknown_variable(check, word.text)) return true;
  if (shell_word_uses_unknown_variable(check, expanded)) return true;
  if (!shell_word_looks_like_path(expanded)) return false;
  if (shell_path_stays_inside(check, expanded)) return false;
  shell_path_note_outside(check, expanded);
  return true;
}

bool shell_words_any_unknown(ShellCheck& check, std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (shell_word_may_leave_project(check, w) || w.text.find("$()") != std::string::npos) return true;
  }
  return false;
}

bool shell_texts_any_outside_path(ShellCheck& check, std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (shell_word_looks_like_path(t) && !shell_path_stays_inside(check, t)) {
      shell_path_note_outside(check, t);
      return true;
    }
  }
  return false;
}

bool shell_texts_any_outside_or_unknown(ShellCheck& check, std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (shell_word_looks_like_path(t) && !shell_path_stays_inside(check, t)) {
      shell_path_note_outside(check, t);
      return true;
    }
    if (t.find("$()") != std::string::npos || shell_word_uses_unknown_variable(check, t)) return true;
  }
  return false;
}

}  // namespace tv
