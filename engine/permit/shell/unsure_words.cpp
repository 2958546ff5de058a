// Variables and unsure words; see unsure_words.h.
#include "engine/permit/shell/unsure_words.h"

#include "engine/base/unicode.h"
#include "engine/permit/shell/variables.h"

namespace tv {
namespace {

bool name_char(char32_t c) { return is_alphanumeric(c) || c == U'_'; }

// The code point at byte `i` of a UTF-8 text is a name character.
bool name_char_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return false;
  return name_char(utf8_step(text, i));
}

std::string_view strip_double_quotes(std::string_view t) {
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  return t;
}

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Member names of a PowerShell chain and what they do to the value.
enum class Member { keeps, bare_name, unknown, other };

Member member_kind(const std::string& lower) {
  for (std::string_view m : {"path", "trim", "value", "pspath", "trimend", "fullname", "tostring", "trimstart",
                             "providerpath"}) {
    if (lower == m) return Member::keeps;
  }
  for (std::string_view m : {"name", "basename", "extension"}) {
    if (lower == m) return Member::bare_name;
  }
  for (std::string_view m : {"root", "drive", "parent", "target", "psdrive", "directory", "linktarget",
                             "psparentpath", "directoryname"}) {
    if (lower == m) return Member::unknown;
  }
  return Member::other;
}

bool word_qualifies_as_unset_root(const ShellCheck& check, const std::string& text) {
  if (text.empty() || text[0] != '$' || text.starts_with("$(")) return false;
  std::string_view t = text;
  while (t.starts_with("${")) t.remove_prefix(2);
  while (t.starts_with('$')) t.remove_prefix(1);
  std::u32string chars = utf8_decode(t);
  std::size_t k = 0;
  while (k < chars.size() && (name_char(chars[k]) || chars[k] == U':')) ++k;
  std::string name = utf8_encode(std::u32string_view(chars).substr(0, k));
  std::u32string_view rest = std::u32string_view(chars).substr(k);
  while (rest.starts_with(U'}')) rest.remove_prefix(1);
  if (shell_variable_value(check, name)) return false;
  if (check.unknown_names.contains(shell_variable_key(name))) return false;
  if (shell_variable_is_harmless(check, name)) return false;
  std::string lower = unicode_lower(name);
  if (lower.empty() || all_ascii_digits(lower)) return false;
  return rest.empty() || rest[0] == U'/' || rest[0] == U'\\';
}

}  // namespace

bool shell_word_mentions_unknown_variable(const ShellCheck& check, std::string_view word) {
  const std::string lower = unicode_lower(word);
  for (const std::string& name : check.unknown_names) {
    if (name.empty()) continue;
    const std::string needle = "$" + name;
    for (std::size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
      if (!name_char_at(lower, at + needle.size())) return true;
    }
    if (lower.find("${" + name + "}") != std::string::npos) return true;
  }
  return false;
}

bool shell_word_is_unknown_variable(const ShellCheck& check, std::string_view word) {
  std::string_view t = strip_double_quotes(word);
  if (!t.starts_with('$')) return false;
  std::string_view name;
  if (t.size() >= 3 && t.starts_with("${") && t.ends_with('}')) {
    name = t.substr(2, t.size() - 3);
  } else {
    name = t.substr(1);
  }
  return check.unknown_names.contains(unicode_lower(name));
}

bool shell_words_mention_variable_of(std::span<const ShellWord> words, const std::unordered_set<std::string>& names) {
  for (const ShellWord& w : words) {
    std::string lower = unicode_lower(w.text);
    for (const std::string& name : names) {
      if (lower.find("$" + name) != std::string::npos) return true;
    }
  }
  return false;
}

bool shell_words_any_argument_variable(std::span<const ShellWord> words, const std::unordered_set<std::string>& names) {
  for (const ShellWord& w : words) {
    std::string_view t = strip_double_quotes(w.text);
    if (!t.starts_with('$')) continue;
    std::optional<ShellVariableReference> ref = shell_variable_reference_parse(utf8_decode(t), 0);
    if (!ref) continue;
    std::string key = shell_variable_key(ref->name);
    if (names.contains(key) || all_ascii_digits(key) || key == "@" || key == "*") return true;
  }
  return false;
}

bool shell_words_any_unset_variable_root(const ShellCheck& check, std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (word_qualifies_as_unset_root(check, w.text)) return true;
  }
  return false;
}

bool shell_word_has_substitution(const ShellCheck& check, std::string_view word) {
  if (word.find("$()") != std::string_view::npos) return true;
  return word.starts_with('$') && shell_word_uses_unknown_variable(check, word);
}

bool shell_words_any_unsure(const ShellCheck& check, std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (w.text.find("$()") != std::string::npos || w.joined) return true;
    if (w.before_paren && !powershell_member_is_harmless(w.text)) return true;
    if (!w.quoted && w.text.find('+') != std::string::npos) return true;
    if (w.text.starts_with('$') && shell_word_uses_unknown_variable(check, w.text)) return true;
  }
  return false;
}

bool shell_word_is_unsure(const ShellWord& word) {
  if (word.joined) return true;
  if (word.before_paren && !powershell_member_is_harmless(word.text)) return true;
  if (word.quoted) return false;
  return word.text.find('+') != std::string::npos;
}

bool powershell_member_is_harmless(std::string_view text) {
  std::size_t dot = text.rfind('.');
  std::string member = unicode_lower(dot == std::string_view::npos ? text : text.substr(dot + 1));
  return member == "trim" || member == "trimend" || member == "tostring" || member == "trimstart";
}

std::optional<ShellVariableReference> shell_word_whole_variable(std::string_view word) {
  std::u32string chars = utf8_decode(word);
  if (chars.empty() || chars[0] != U'$') return std::nullopt;
  std::optional<ShellVariableReference> ref = shell_variable_reference_parse(chars, 0);
  if (!ref || ref->end != chars.size()) return std::nullopt;
  return ref;
}

std::optional<std::string> shell_word_variable_key(const ShellWord& word) {
  std::string_view t = word.text;
  if (t.starts_with('[')) {
    std::size_t cast = t.find("]$");
    if (cast != std::string_view::npos) {
      t = t.substr(cast + 1);
      if (t.empty()) return std::nullopt;
    }
  }
  if (!t.starts_with('$') || word.quoted) return std::nullopt;
  while (t.ends_with(',')) t.remove_suffix(1);
  return shell_variable_key(t);
}

bool shell_values_has_cdpath(const ShellCheck& check) { return check.known_values.contains("cdpath"); }

bool shell_names_has_cdpath(const ShellCheck& check) { return check.unknown_names.contains("cdpath"); }

std::pair<std::string, std::size_t> powershell_member_chain(std::string value, std::u32string_view chars,
                                                            std::size_t end, std::size_t index) {
  end = std::min(end, chars.size());
  while (index < end && chars[index] == U'.') {
    std::size_t k = index + 1;
    while (k < end && name_char(chars[k])) ++k;
    std::string member = utf8_encode(unicode_lower(chars.substr(index + 1, k - index - 1)));
    switch (member_kind(member)) {
      case Member::keeps:
        break;
      case Member::bare_name:
        value = "a-name";
        break;
      case Member::unknown:
        value = "$()";
        break;
      case Member::other:
        return {std::move(value), index};
    }
    index = k;
  }
  return {std::move(value), index};
}

std::string cmd_delayed_to_percent(std::string_view text) {
  std::u32string s = utf8_decode(text);
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == U'!') {
      std::size_t k = i + 1;
      while (k < s.size() && name_char(s[k])) ++k;
      if (k > i + 1 && k < s.size() && s[k] == U'!') {
        out.push_back(U'%');
        out.append(s, i + 1, k - i - 1);
        out.push_back(U'%');
        i = k + 1;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return utf8_encode(out);
}

std::string env_variable_name(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z'))) ++i;
  while (i < name.size() && name[i] == ':') ++i;
  return std::string(name.substr(i));
}

std::string home_roaming_path(std::string_view home) { return std::string(home) + "/AppData/Roaming"; }

std::string home_local_path(std::string_view home) { return std::string(home) + "/AppData/Local"; }

std::string powershell_profile_path(std::string_view home) {
  return std::string(home) + "/Documents/PowerShell/Microsoft.PowerShell_profile.ps1";
}

std::string mktemp_placeholder_path(std::string_view folder) { return std::string(folder) + "/made-by-mktemp"; }

}  // namespace tv
