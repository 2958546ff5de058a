// Path forms and paths inside text; see path_forms.h.
#include "engine/permit/shell/path_forms.h"

#include "engine/base/text.h"
#include "engine/base/unicode.h"

namespace tv {
namespace {

char32_t ascii_lower_char(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

// The text at `k` begins with `form` (ASCII, lower case), ignoring ASCII case.
bool at_form(const std::u32string& s, std::size_t k, std::string_view form) {
  if (s.size() - k < form.size()) return false;
  for (std::size_t j = 0; j < form.size(); ++j) {
    if (ascii_lower_char(s[k + j]) != static_cast<unsigned char>(form[j])) return false;
  }
  return true;
}

bool piece_end(char32_t c) {
  if (is_white_space(c)) return true;
  switch (c) {
    case U'"': case U'\'': case U'(': case U')': case U',': case U';': case U'<': case U'>':
    case U'[': case U']': case U'`': case U'{': case U'|': case U'}':
      return true;
    default:
      return false;
  }
}

bool path_name_char(char32_t c) { return is_alphanumeric(c) || c == U':' || c == U'_' || c == U'{' || c == U'}'; }

constexpr std::string_view kUnixRootFolders[] = {"/etc/", "/home/", "/users/", "/var/", "/root/",
                                                 "/mnt/", "/usr/",  "/opt/",   "/tmp/"};

// Length of a form that begins a piece at a piece start, or 0.
std::size_t start_form(const std::u32string& s, std::size_t k) {
  const std::size_t left = s.size() - k;
  auto at = [&](std::size_t j) -> char32_t { return k + j < s.size() ? s[k + j] : 0; };
  if (left >= 3 && ascii_letter(at(0)) && at(1) == U':' && (at(2) == U'/' || at(2) == U'\\')) return 3;
  if (left >= 3 && at(0) == U'/' && ascii_letter(at(1)) && at(2) == U'/') return 3;
  for (std::string_view root : kUnixRootFolders) {
    if (at_form(s, k, root)) return root.size();
  }
  if (left >= 3 && at(0) == U'.' && at(1) == U'.' && (at(2) == U'/' || at(2) == U'\\')) return 3;
  if (left >= 5) {
    for (std::string_view reg : {"hkcu:", "hklm:", "hkcr:", "hkey_"}) {
      if (at_form(s, k, reg)) return 5;
    }
  }
  if (left >= 10 && at_form(s, k, "registry::")) return 10;
  if (left >= 2 && at(0) == U'~' && (at(1) == U'/' || at(1) == U'\\')) return 2;
  return 0;
}

// Length of a form that begins a piece anywhere, or 0.
std::size_t anywhere_form(const std::u32string& s, std::size_t k, bool with_variables) {
  auto at = [&](std::size_t j) -> char32_t { return k + j < s.size() ? s[k + j] : 0; };
  if (with_variables && at(0) == U'$') {
    char32_t first = at(1);
    if (k + 1 < s.size() && (ascii_letter(first) || first == U'{' || first == U'_' || is_alphabetic(first))) {
      std::size_t j = 2;
      while (k + j < s.size() && path_name_char(s[k + j])) ++j;
      if (at(j) == U'/' || at(j) == U'\\') return j;
    }
    if (at(1) == U'(' && at(2) == U')' && (at(3) == U'/' || at(3) == U'\\')) return 3;
  }
  for (std::string_view var : {"%userprofile%", "%appdata%", "%localappdata%"}) {
    if (at_form(s, k, var)) return var.size();
  }
  return 0;
}

}  // namespace

std::vector<std::string> shell_text_paths(std::string_view text, bool with_variables) {
  const std::u32string s = utf8_decode(text);
  std::vector<std::string> pieces;
  std::size_t k = 0;
  while (k < s.size()) {
    char32_t before = k == 0 ? U' ' : s[k - 1];
    bool piece_start = !is_alphanumeric(before) && before != U'-' && before != U'.' && before != U'/' &&
                       before != U':' && before != U'\\' && before != U'_';
    std::size_t form = piece_start ? start_form(s, k) : 0;
    if (form == 0) form = anywhere_form(s, k, with_variables);
    if (form == 0) {
      ++k;
      continue;
    }
    // The end is sought behind the form itself: a variable form such as ${HOME} or the
    // "$()" marker holds characters that would otherwise end the piece at once.
    std::size_t end = k + form;
    while (end < s.size() && !piece_end(s[end])) ++end;
    pieces.push_back(utf8_encode(std::u32string_view(s).substr(k, end - k)));
    k = end;
  }
  return pieces;
}

bool shell_word_is_text(std::string_view word) {
  std::string t;
  // "$()" and every outermost ${…} become "$_", so their brackets are not operators.
  for (std::size_t i = 0; i < word.size();) {
    if (word.substr(i, 3) == "$()") {
      t += "$_";
      i += 3;
    } else {
      t.push_back(word[i]);
      ++i;
    }
  }
  std::string u;
  for (std::size_t i = 0; i < t.size();) {
    if (t.compare(i, 2, "${") == 0) {
      int depth = 0;
      std::size_t j = i + 1;
      for (; j < t.size(); ++j) {
        if (t[j] == '{') ++depth;
        if (t[j] == '}' && --depth == 0) break;
      }
      if (j < t.size()) {
        u += "$_";
        i = j + 1;
        continue;
      }
    }
    u.push_back(t[i]);
    ++i;
  }
  if (u.find_first_of("\n\"'(),;<>^{|}") != std::string::npos) return true;
  if (u.empty()) return false;
  const bool one_char = utf8_decode(u).size() == 1;
  if (!(one_char && u != "$" && u != "~")) {
    if (u[0] == '/' || u[0] == '$' || u[0] == '~') return false;
    for (std::string_view p : {"./", "../", ".\\", "..\\", "\\\\"}) {
      if (u.starts_with(p)) return false;
    }
    if (u.size() >= 3 && ((u[0] >= 'a' && u[0] <= 'z') || (u[0] >= 'A' && u[0] <= 'Z')) && u[1] == ':' &&
        (u[2] == '/' || u[2] == '\\')) {
      return false;
    }
  }
  return text_has_whitespace(u);
}

std::optional<std::string> powershell_provider_path(std::string_view word) {
  std::size_t at = word.find("::");
  if (at == std::string_view::npos || at == 0 || word.starts_with('[')) return std::nullopt;
  for (char32_t c : utf8_decode(word.substr(0, at))) {
    if (!(is_alphanumeric(c) || c == U'.' || c == U'\\' || c == U'_')) return std::nullopt;
  }
  return std::string(word.substr(at + 2));
}

bool powershell_drive_is_special(std::string_view word) {
  std::size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  std::string_view name = word.substr(0, colon);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  std::string_view after = word.substr(colon + 1);
  if (!after.empty() && ((after[0] != '/' && after[0] != '\\') || after.starts_with("//"))) return false;
  std::string lower = ascii_lower(name);
  return !(lower == "env" || lower == "temp" || lower == "alias" || lower == "function" || lower == "variable");
}

bool registry_path_text(std::string_view lower_text) {
  std::string_view t = lower_text;
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  for (std::string_view p : {"hkcu:", "hklm:", "hkcr:", "hku:", "hkey_", "registry::"}) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

bool shell_word_is_drive_relative(std::string_view word) {
  if (word.size() < 3) return false;
  bool letter = (word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z');
  return letter && word[1] == ':' && word[2] != '/' && word[2] != '\\' && word[2] != ':' &&
         word.find("://") == std::string_view::npos;
}

bool shell_word_is_bare_root(std::string_view word) { return word == "/" || word == "\\" || word == "\\\\"; }

bool shell_word_names_file(std::string_view word) {
  if (word.empty() || word.find('$') != std::string_view::npos) return false;
  std::string lower = unicode_lower(word);
  for (std::string_view dev : {"-", "nul", "/dev/tty", "/dev/null", "/dev/stdin", "/dev/stdout", "/dev/stderr"}) {
    if (lower == dev) return false;
  }
  return true;
}

bool path_has_parent_step(std::string_view text) {
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t sep = text.find_first_of("/\\", i);
    if (sep == std::string_view::npos) sep = text.size();
    if (text.substr(i, sep - i) == "..") return true;
    i = sep + 1;
  }
  return false;
}

bool path_starts_with_separator(std::string_view text) {
  return !text.empty() && (text[0] == '/' || text[0] == '\\');
}

bool text_has_whitespace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_white_space(utf8_step(text, i))) return true;
  }
  return false;
}

std::string path_trim_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace tv
