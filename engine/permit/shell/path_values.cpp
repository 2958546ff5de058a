// Path values of words; see path_values.h.
#include "engine/permit/shell/path_values.h"

#include "engine/base/unicode.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/variables.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace {

bool separator_before_variable(char32_t c) { return c == U'/' || c == U':' || c == U'\\'; }

// A variable that still has its built-in value: the script neither set it nor made it
// unknown, and the system gives it one. A built-in without a value (no temporary folder, no
// home folder) is not counted: blanking it would make its path look relative to the project.
bool built_in_with_value(const ShellCheck& check, std::string_view name) {
  const std::string key = shell_variable_key(name);
  if (key.empty() || check.known_values.contains(key) || check.unknown_names.contains(key)) return false;
  return shell_variable_value(check, name).has_value();
}

bool ascii_equal_nocase(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

std::optional<std::string> shell_word_variables_blanked(const ShellCheck& check, std::string_view text) {
  const std::u32string chars = utf8_decode(text);
  std::u32string out;
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] != U'$') {
      out.push_back(chars[i]);
      ++i;
      continue;
    }
    std::optional<ShellVariableReference> ref = shell_variable_reference_parse(chars, i);
    if (!ref) return std::nullopt;
    const bool at_path_start = i == 0 || separator_before_variable(chars[i - 1]);
    if (at_path_start && !shell_variable_is_harmless(check, ref->name) && !built_in_with_value(check, ref->name)) {
      return std::nullopt;
    }
    out.push_back(U'_');
    i = ref->end;
  }
  return utf8_encode(out);
}

std::optional<std::string> shell_words_first_variables_blanked(const ShellCheck& check,
                                                               std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (std::optional<std::string> blanked = shell_word_variables_blanked(check, t)) return blanked;
  }
  return std::nullopt;
}

std::optional<std::string> shell_word_path_value(const ShellCheck& check, std::string_view text) {
  const std::string_view trimmed = text_trim(text);
  if (ascii_lower(trimmed) == "$null") return std::string();
  return shell_word_variables_blanked(check, shell_word_expand(check, trimmed));
}

std::optional<std::vector<std::string>> shell_words_path_values(const ShellCheck& check,
                                                                std::span<const ShellWord> words) {
  return shell_words_path_values_step(check, words, 1);
}

std::optional<std::vector<std::string>> shell_words_path_values_step(const ShellCheck& check,
                                                                     std::span<const ShellWord> words,
                                                                     std::size_t step) {
  if (step == 0) step = 1;
  std::vector<std::string> values;
  for (std::size_t k = 0; k < words.size(); k += step) {
    std::optional<std::string> value = shell_word_path_value(check, shell_cut_trailing_commas(words[k].text));
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

bool shell_word_is_plain_value(const ShellWord& word) {
  if (word.joined) return false;
  if (word.before_paren && !powershell_member_is_harmless(word.text)) return false;
  if (word.quoted) return true;
  if (word.text.find('+') != std::string::npos) return false;
  if (word.text.starts_with('$')) return true;
  const std::string_view rest = shell_cut_trailing_commas(word.text);
  return rest.find_first_not_of("0123456789") == std::string_view::npos;
}

bool shell_words_any_path_like(std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (w.text.find_first_of("$/:\\~") != std::string::npos || w.text.find("..") != std::string::npos) return true;
    if (w.joined) return true;
    if (w.before_paren && !powershell_member_is_harmless(w.text)) return true;
    if (!w.quoted && w.text.find('+') != std::string::npos) return true;
  }
  return false;
}

bool shell_variable_is_harmless_owned(const ShellCheck& check, const ShellVariableReference& reference) {
  return shell_variable_is_harmless(check, reference.name);
}

std::optional<std::string> shell_words_option_value(const ShellCheck& check, std::span<const ShellWord> words,
                                                    std::initializer_list<std::string_view> option_names) {
  for (std::size_t k = 1; k + 1 < words.size(); ++k) {
    const std::string lower = unicode_lower(words[k].text);
    for (std::string_view name : option_names) {
      if (lower == name) return shell_word_expand(check, words[k + 1].text);
    }
  }
  return std::nullopt;
}

std::optional<std::string> shell_words_first_not_in(const std::optional<std::string>& earlier,
                                                    std::span<const std::string> texts,
                                                    std::span<const std::string> excluded) {
  if (earlier) return earlier;
  for (const std::string& t : texts) {
    bool listed = false;
    for (const std::string& e : excluded) listed = listed || t == e;
    if (!listed) return t;
  }
  return std::nullopt;
}

bool text_in_list_nocase(std::span<const ShellWord> words, std::string_view text) {
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (ascii_equal_nocase(words[k].text, text)) return true;
  }
  return false;
}

bool texts_any_in_list_nocase(std::initializer_list<std::string_view> texts, std::span<const ShellWord> words) {
  for (std::string_view t : texts) {
    if (text_in_list_nocase(words, t)) return true;
  }
  return false;
}

bool shell_words_any_count_option(std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (!w.quoted && (w.text == "--count" || w.text == "-c")) return true;
  }
  return false;
}

PathValue shell_command_path_value_of_words(const ShellCheck& check, std::span<const ShellWord> words,
                                            std::span<const std::string> nested_texts, bool call_operator) {
  if (words.empty()) return PathValue::unknown();
  const std::vector<ShellWord> expanded = shell_words_expand_substitutions(check, words, nested_texts);
  return shell_command_path_value(check, expanded, call_operator);
}

}  // namespace tv
