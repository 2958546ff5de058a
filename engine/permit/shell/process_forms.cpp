// Process, system and PowerShell forms; see process_forms.h.
#include "engine/permit/shell/process_forms.h"

#include <array>

#include "engine/base/unicode.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace process_forms {

bool ascii_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The operator names that also have a case-sensitive "c" and a case-insensitive "i" form.
constexpr std::array<std::string_view, 16> kCasedOperators = {
    "eq", "ne", "gt", "ge", "lt", "le", "in", "like", "match", "notin", "split", "replace", "notlike", "notmatch",
    "contains", "notcontains"};
constexpr std::array<std::string_view, 14> kPlainOperators = {
    "f", "as", "is", "or", "and", "xor", "not", "bor", "shl", "shr", "join", "band", "bxor", "bnot"};
constexpr std::array<std::string_view, 1> kIsNot = {"isnot"};

}  // namespace process_forms

bool shell_words_kill_by_member(std::span<const std::string> texts) {
  static constexpr std::array<std::string_view, 4> kMembers = {"closemainwindow", ".kill", ".terminate",
                                                               "process.kill"};
  for (const std::string& t : texts) {
    for (std::string_view m : kMembers) {
      if (t.find(m) != std::string::npos) return true;
    }
  }
  return false;
}

std::vector<std::string> shell_words_after_id_option(std::span<const std::string> texts) {
  std::vector<std::string> ids;
  std::size_t i = 0;
  while (i < texts.size() && texts[i] != "-id") ++i;
  for (++i; i < texts.size() && !texts[i].starts_with('-'); ++i) ids.push_back(texts[i]);
  return ids;
}

bool shell_ids_all_known(std::span<const std::string> ids, const ShellCheck& check,
                         const std::unordered_set<std::string>& names) {
  for (const std::string& id : ids) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = id.find(',', start);
      const std::string_view piece =
          text_trim(std::string_view(id).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (piece.empty()) return false;
      bool known = process_forms::ascii_digits(text_trim(shell_word_expand(check, piece)));
      if (!known && piece.starts_with('$')) {
        const std::u32string chars = utf8_decode(piece);
        std::size_t k = 0;
        while (k < chars.size() && chars[k] == U'$') ++k;
        std::u32string name;
        while (k < chars.size() && (chars[k] == U'_' || is_alphanumeric(chars[k]))) name += chars[k++];
        known = !name.empty() && names.contains(utf8_encode(name));
      }
      if (!known) return false;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return true;
}

bool shell_words_any_non_numeric_target(std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (w.redirect_target) continue;
    if (w.text.empty()) return true;
    const char c = w.text.front();
    if (c == '$' || c == '%' || c == '-') continue;
    if (!process_forms::ascii_digits(w.text)) return true;
  }
  return false;
}

std::optional<std::size_t> shell_words_find_printf_var(std::span<const ShellWord> words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (!words[i].quoted && words[i].text == "-v") return i;
  }
  return std::nullopt;
}

bool reg_subcommand_writes(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kWrites = {"add", "copy", "load", "import", "restore"};
  return shell_name_in(kWrites, text);
}

bool net_subcommand_changes(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kChanges = {"use", "user", "stop", "share", "start", "localgroup"};
  return shell_name_in(kChanges, text);
}

bool shell_words_change_system_by_text(std::optional<std::string_view> command_word,
                                       std::span<const std::string> texts) {
  static constexpr std::array<std::string_view, 4> kMarkers = {"setenvironmentvariable", "microsoft.win32.registry",
                                                               "-verb runas", "sendkeys"};
  // Texts of one or two characters hold no marker; most arguments are such or short.
  auto holds = [](std::string_view text) {
    return text.size() >= 8 && text_contains_any(kMarkers, text);
  };
  if (command_word && holds(*command_word)) return true;
  for (const std::string& t : texts) {
    if (holds(t)) return true;
  }
  return false;
}

std::optional<std::string> shell_word_if_activate(std::optional<std::string> text) {
  if (text && unicode_lower(*text).find("activate") != std::string::npos) return text;
  return std::nullopt;
}

std::vector<std::string> shell_words_lowercase_all(const ShellWord* first, std::span<const ShellWord> words) {
  std::vector<std::string> out;
  out.reserve(words.size() + 1);
  if (first) out.push_back(unicode_lower(first->text));
  for (const ShellWord& w : words) out.push_back(unicode_lower(w.text));
  return out;
}

bool text_contains_any(std::span<const std::string_view> needles, std::string_view text) {
  const std::string lower = unicode_lower(text);
  for (std::string_view n : needles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

bool shell_words_name_remote_session(std::span<const ShellWord> words) {
  static constexpr std::array<std::string_view, 5> kRemote = {"-cn", "-session", "-filepath", "-hostname",
                                                              "-computername"};
  for (const ShellWord& w : words) {
    if (!w.quoted && w.text.starts_with('$')) return true;
    if (w.text.find("$()") != std::string::npos) return true;
    if (shell_name_in(kRemote, unicode_lower(w.text))) return true;
  }
  return false;
}

bool powershell_operator_word(std::string_view text) {
  if (text.size() < 2 || text.front() != '-') return false;
  const std::string name = ascii_lower(text.substr(1));
  if (shell_name_in(process_forms::kPlainOperators, name) || shell_name_in(process_forms::kCasedOperators, name) ||
      shell_name_in(process_forms::kIsNot, name)) {
    return true;
  }
  return (name.front() == 'c' || name.front() == 'i') &&
         shell_name_in(process_forms::kCasedOperators, std::string_view(name).substr(1));
}

}  // namespace tv
