// Hidden code and destructive command names; see hidden_code.h.
#include "engine/permit/shell/hidden_code.h"

#include <algorithm>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/words.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 18> kHomeCodeMarkers = {
    "homedir()",       "expanduser",      "path.home()",   "userprofile",    "appdata",
    "env.home",        "env['home",       "env[\"home",    "environ['home",  "environ[\"home",
    "environ.get('home", "environ.get(\"home", "getenv('home", "getenv(\"home", "env{home}",
    "user.home",       "home_dir()",      "dirs::home",
};

constexpr std::array<std::string_view, 21> kHiddenCodeMarkers = {
    "chr(",     "fromcharcode", "base64",     "b64decode",    "atob(",        "fromhex",  "codecs.",
    "%c",       "'+'",          "\"+\"",      "''.join(",     "\"\".join(",   "].join(",  "__import__",
    "importlib", "__builtins__", "new function", "marshal",     "pickle.loads", "runpy",    "ctypes",
};

constexpr std::array<std::string_view, 4> kCallMarkers = {"exec(", "eval(", "getattr(", "globals("};

constexpr std::array<std::string_view, 7> kShellCallMarkers = {
    "subprocess", "os.system", "popen", "child_process", "execsync", "spawnsync", "system(",
};

constexpr std::array<std::string_view, 10> kExecDeleteNames = {
    "rm", "rd", "ri", "del", "rmdir", "erase", "shred", "unlink", "rimraf", "remove-item",
};

template <size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// The code point that ends right before byte `pos`.
char32_t char_before(std::string_view text, size_t pos) {
  size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  return utf8_step(text, i);
}

// A call marker counts only at the start of a name: os.exec( and myeval( are other names.
bool holds_call_at_name_start(std::string_view text) {
  for (std::string_view marker : kCallMarkers) {
    for (size_t pos = text.find(marker); pos != std::string_view::npos; pos = text.find(marker, pos + 1)) {
      if (pos == 0) return true;
      char32_t before = char_before(text, pos);
      if (!(is_alphanumeric(before) || before == U'_' || before == U'.')) return true;
    }
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters read as a hexadecimal number of one or two digits, "+" allowed in front.
std::optional<int> two_char_hex(std::string_view two) {
  std::string_view digits = two.starts_with('+') ? two.substr(1) : two;
  if (digits.empty()) return std::nullopt;
  int v = 0;
  for (char c : digits) {
    int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

bool holds_printable_escape(std::string_view text) {
  for (std::string_view lead : {std::string_view("\\x"), std::string_view("\\u00")}) {
    for (size_t pos = text.find(lead); pos != std::string_view::npos; pos = text.find(lead, pos + 1)) {
      size_t at = pos + lead.size();
      if (at + 2 > text.size()) continue;
      auto v = two_char_hex(text.substr(at, 2));
      if (v && *v >= 33 && *v <= 126) return true;
    }
  }
  return false;
}

// Each quoted part, in order: its first word names a destructive or system-changing command.
bool quoted_part_names_dangerous_command(std::string_view text) {
  size_t pos = 0;
  for (;;) {
    size_t open = text.find_first_of("'\"", pos);
    if (open == std::string_view::npos) return false;
    size_t close = text.find(text[open], open + 1);
    if (close == std::string_view::npos) return false;
    std::string_view part = text_trim(text.substr(open + 1, close - open - 1));
    size_t end = 0;
    while (end < part.size()) {
      size_t next = end;
      if (is_white_space(utf8_step(part, next))) break;
      end = next;
    }
    std::string_view word = part.substr(0, end);
    if (!word.empty() && !word.starts_with('-')) {
      std::string name = shell_command_name(word);
      if (destructive_command_name(name) || one_of(system_change_commands, name)) return true;
    }
    pos = close + 1;
  }
}

}  // namespace

bool destructive_command_name(std::string_view name) { return one_of(destructive_command_names, name); }

bool shell_words_any_destructive_name(std::span<const ShellWord> words) {
  return shell_words_find_destructive_name(words).has_value();
}

std::optional<std::string> shell_words_find_destructive_name(std::span<const ShellWord> words) {
  for (const auto& w : words) {
    std::string name = shell_command_name(w.text);
    if (destructive_command_name(name)) return name;
  }
  return std::nullopt;
}

bool shell_words_find_exec_delete(std::span<const ShellWord> words) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i].text == "-exec" && one_of(kExecDeleteNames, shell_command_name(words[i + 1].text))) return true;
  }
  return false;
}

bool shell_words_any_escape(std::span<const std::string> texts) {
  for (const auto& t : texts) {
    for (size_t pos = t.find('\\'); pos != std::string::npos && pos + 1 < t.size(); pos = t.find('\\', pos + 1)) {
      char c = t[pos + 1];
      if (c == 'U' || c == 'u' || c == 'x' || (c >= '0' && c <= '7')) return true;
    }
  }
  return false;
}

bool text_names_home_folder(std::string_view text) { return holds_any(unicode_lower(text), kHomeCodeMarkers); }

bool text_hides_code(std::string_view text) {
  const std::string lower = unicode_lower(text);
  if (holds_any(lower, kHiddenCodeMarkers)) return true;
  if (holds_call_at_name_start(lower)) return true;
  if (holds_printable_escape(lower)) return true;
  return holds_any(lower, kShellCallMarkers) && quoted_part_names_dangerous_command(lower);
}

}  // namespace tv
