// Word expansion; see expand.h.
#include "engine/permit/shell/expand.h"

#include <algorithm>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/command_values.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/variables.h"

namespace tv {
namespace {

bool word_char(char32_t c) { return is_alphanumeric(c) || c == U'_'; }

bool special_parameter(char32_t c) {
  return c == U'!' || c == U'#' || c == U'$' || c == U'*' || c == U'?' || c == U'@';
}

// The index of the "}" that closes the "{" at `open`, counting nested braces; npos if none.
std::size_t matching_brace(std::u32string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < s.size(); ++k) {
    if (s[k] == U'{') ++depth;
    if (s[k] == U'}' && --depth == 0) return k;
  }
  return std::u32string_view::npos;
}

bool is_scope_word(const std::u32string& lower) {
  for (std::u32string_view w : {U"env", U"local", U"using", U"script", U"global", U"private", U"variable"}) {
    if (lower == w) return true;
  }
  return false;
}

bool holds_path_characters(std::string_view s) {
  return s.find_first_of("/\\:$~") != std::string_view::npos || s.find("..") != std::string_view::npos;
}

std::string unknown_form(std::string_view name) { return "${" + std::string(name) + "}"; }

class Expander {
 public:
  explicit Expander(const ShellCheck& check) : check_(check) {}

  // Defaults inside ${…} expand recursively; `depth` keeps that from exhausting the stack.
  std::string expand(std::u32string_view s, int depth) {
    std::string out;
    std::size_t i = 0;
    if (s == U"~" || s.starts_with(U"~/") || s.starts_with(U"~\\")) {
      if (std::optional<std::string> home = known_folder_path()) {
        out = *home;
        i = 1;
      }
    }
    while (i < s.size()) {
      const char32_t c = s[i];
      if (c == U'%') {
        i = percent(s, i, out);
        continue;
      }
      if (c == U'$' && i + 1 < s.size()) {
        const char32_t n = s[i + 1];
        if (ascii_letter(n) || n == U'_' || (n >= 0x80 && is_alphabetic(n))) {
          i = plain_reference(s, i, out);
          continue;
        }
        if (n == U'{') {
          i = braced(s, i, out, depth);
          continue;
        }
      }
      utf8_append(out, c);
      ++i;
    }
    return out;
  }

 private:
  std::size_t percent(std::u32string_view s, std::size_t i, std::string& out) {
    std::size_t close = s.find(U'%', i + 1);
    if (close != std::u32string_view::npos && close > i + 1) {
      std::u32string_view name = s.substr(i + 1, close - i - 1);
      bool words = true;
      for (char32_t c : name) words = words && word_char(c);
      if (words) {
        if (std::optional<std::string> value = shell_variable_value(check_, utf8_encode(name))) {
          out += *value;
          return close + 1;
        }
      }
    }
    out.push_back('%');
    return i + 1;
  }

  std::size_t plain_reference(std::u32string_view s, std::size_t i, std::string& out) {
    std::optional<ShellVariableReference> ref = shell_variable_reference_parse(s, i);
    if (!ref) {
      out.push_back('$');
      return i + 1;
    }
    std::optional<std::string> value = shell_variable_value(check_, ref->name);
    if (!value) {
      out += utf8_encode(s.substr(i, ref->end - i));
      return ref->end;
    }
    if (check_.powershell) {
      auto [text, next] = powershell_member_chain(std::move(*value), s, s.size(), ref->end);
      out += text;
      return next;
    }
    out += *value;
    return ref->end;
  }

  std::size_t braced(std::u32string_view s, std::size_t i, std::string& out, int depth) {
    std::size_t close = matching_brace(s, i + 1);
    if (close == std::u32string_view::npos) {
      out.push_back('$');
      return i + 1;
    }
    std::u32string_view inner = s.substr(i + 2, close - i - 2);
    out += check_.powershell ? powershell_braced(inner) : bash_braced(inner, depth);
    return close + 1;
  }

  std::string powershell_braced(std::u32string_view inner) {
    std::string name = utf8_encode(inner);
    if (std::optional<std::string> value = shell_variable_value(check_, name)) return *value;
    return unknown_form(name);
  }

  std::string bash_braced(std::u32string_view inner, int depth) {
    if (inner.starts_with(U'!')) return "$()";
    if (inner.size() >= 2 && inner.starts_with(U'#')) return "0";
    std::size_t k = 0;
    while (k < inner.size() && word_char(inner[k])) ++k;
    if (k == 0 && !inner.empty() && special_parameter(inner[0])) k = 1;
    const std::string name = utf8_encode(inner.substr(0, k));
    const std::u32string_view rest = inner.substr(k);
    const std::optional<std::string> value = shell_variable_value(check_, name);
    if (rest.empty()) return value ? *value : unknown_form(name);
    if (rest.starts_with(U'[')) return unknown_form(name);

    static constexpr std::u32string_view kOperators[] = {U":-", U":=", U":+", U":?", U"%%", U"##", U"//",
                                                         U"^^", U",,", U"-",  U"=",  U"+",  U"?",  U"%",
                                                         U"#",  U"/",  U"^",  U",",  U"@",  U":"};
    std::u32string_view op;
    for (std::u32string_view candidate : kOperators) {
      if (rest.starts_with(candidate)) {
        op = candidate;
        break;
      }
    }
    if (op.empty()) return unknown_form(name);
    const std::u32string_view operand = rest.substr(op.size());

    if (op == U":-" || op == U":=" || op == U"-" || op == U"=") {
      if (value && !value->empty()) return *value;
      if (check_.unknown_names.contains(shell_variable_key(name))) return unknown_form(name);
      return nested(operand, depth);
    }
    if (op == U":+" || op == U"+") return nested(operand, depth);
    if (op == U"#" || op == U"##" || op == U"%" || op == U"%%") {
      if (!value) return unknown_form(name);
      const std::string pattern = utf8_encode(operand);
      if (!holds_path_characters(pattern)) return *value;
      if (op == U"%" && pattern == "/*") return *value + "/..";
      if (op == U"##" && pattern == "*/") return "a-name";
      return "$()";
    }
    if (op == U"/" || op == U"//") {
      if (value) return "$()";
      std::u32string_view pattern = operand.substr(0, operand.find(U'/'));
      return holds_path_characters(utf8_encode(pattern)) ? "$()" : unknown_form(name);
    }
    if (op == U":") return value ? "$()" : unknown_form(name);
    return value ? *value : unknown_form(name);  // :? ? ^^ ^ ,, , @
  }

  std::string nested(std::u32string_view operand, int depth) {
    if (depth + 1 > kShellNestingLimit) return "$()";
    return expand(operand, depth + 1);
  }

  const ShellCheck& check_;
};

}  // namespace

std::string shell_word_expand(const ShellCheck& check, std::string_view text) {
  // Nothing to expand: no variable, no %NAME% and no home folder (ASCII text only, which
  // the decoding below would give back as it is).
  const bool plain = text.find_first_of("$%~") == std::string_view::npos &&
                     std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) return std::string(text);
  return Expander(check).expand(utf8_decode(text), 0);
}

std::optional<ShellVariableReference> shell_variable_reference_parse(std::u32string_view chars, std::size_t index) {
  const std::size_t at = index + 1;
  if (at >= chars.size()) return std::nullopt;
  const char32_t c = chars[at];
  if (c == U'(' && at + 1 < chars.size() && chars[at + 1] == U')') return ShellVariableReference{"", at + 2};
  if (special_parameter(c)) return ShellVariableReference{utf8_encode(chars.substr(at, 1)), at + 1};
  if (c == U'{') {
    std::size_t close = matching_brace(chars, at);
    if (close == std::u32string_view::npos) return std::nullopt;
    std::u32string_view inner = chars.substr(at + 1, close - at - 1);
    std::size_t k = 0;
    if (!inner.starts_with(U'!')) {
      while (k < inner.size() && (word_char(inner[k]) || inner[k] == U':')) ++k;
    }
    return ShellVariableReference{utf8_encode(inner.substr(0, k)), close + 1};
  }
  std::size_t k = at;
  while (k < chars.size() && word_char(chars[k])) ++k;
  if (k < chars.size() && chars[k] == U':' && k + 1 < chars.size() && word_char(chars[k + 1]) &&
      is_scope_word(unicode_lower(chars.substr(at, k - at)))) {
    k += 1;
    while (k < chars.size() && word_char(chars[k])) ++k;
  }
  if (k == at) return std::nullopt;
  return ShellVariableReference{utf8_encode(chars.substr(at, k - at)), k};
}

std::optional<std::string> shell_word_leading_variable(std::string_view text) {
  std::optional<ShellVariableReference> ref = shell_variable_reference_parse(utf8_decode(text), 0);
  if (!ref) return std::nullopt;
  return ref->name;
}

bool shell_word_uses_unknown_variable(const ShellCheck& check, std::string_view text) {
  const bool url = text.find("://") != std::string_view::npos;
  const std::u32string s = utf8_decode(text);
  if (check.powershell && s.size() > 1 && s[0] == U'@') {
    bool splat = true;
    for (std::size_t k = 1; k < s.size(); ++k) splat = splat && word_char(s[k]);
    if (splat) return !shell_variable_is_harmless(check, utf8_encode(std::u32string_view(s).substr(1)));
  }
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != U'$') {
      ++i;
      continue;
    }
    std::optional<ShellVariableReference> ref = shell_variable_reference_parse(s, i);
    if (!ref) {
      ++i;
      continue;
    }
    const bool at_path_start = i == 0 || (!url && (s[i - 1] == U'/' || s[i - 1] == U':' || s[i - 1] == U'\\'));
    if (at_path_start && !shell_variable_is_harmless(check, ref->name)) return true;
    i = ref->end;
  }
  if (check.cmd_mode) {
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (s[k] != U'%') continue;
      std::size_t close = s.find(U'%', k + 1);
      if (close == std::u32string::npos || close == k + 1) continue;
      bool words = true;
      for (std::size_t j = k + 1; j < close; ++j) words = words && word_char(s[j]);
      if (words) return true;
    }
  }
  return false;
}

std::vector<std::string> shell_words_expand_from(const ShellCheck& check, std::span<const ShellWord> words,
                                                 std::size_t first) {
  std::vector<std::string> out;
  for (std::size_t k = first; k < words.size(); ++k) out.push_back(shell_word_expand(check, words[k].text));
  return out;
}

ShellWord shell_word_expand_substitutions(const ShellCheck& check, const ShellWord& word,
                                          std::span<const std::string> nested_texts, std::size_t& counter) {
  static constexpr std::u32string_view kMarker = U"$()";
  const std::u32string chars = utf8_decode(word.text);
  std::string out;
  std::size_t i = 0;
  std::size_t after_last = std::u32string::npos;  // where reading went on behind the last marker
  for (std::size_t at = chars.find(kMarker); at != std::u32string::npos; at = chars.find(kMarker, i)) {
    out += utf8_encode(std::u32string_view(chars).substr(i, at - i));
    i = at + kMarker.size();
    const PathValue value =
        counter < nested_texts.size() ? shell_substitution_path_value(check, nested_texts[counter]) : PathValue::unknown();
    ++counter;
    switch (value.kind) {
      case PathValue::Kind::path:
        if (check.powershell) {
          auto [text, next] = powershell_member_chain(value.text, chars, chars.size(), i);
          out += text;
          i = next;
        } else {
          out += value.text;
        }
        break;
      case PathValue::Kind::harmless:
        out += "_";
        break;
      case PathValue::Kind::unknown:
        out += "$()";
        break;
    }
    after_last = i;
  }
  out += utf8_encode(std::u32string_view(chars).substr(std::min(i, chars.size())));

  ShellWord result = word;
  result.text = std::move(out);
  // A call of a harmless string method on a substitution whose members were all followed,
  // such as $(Get-Location).ToString(), no longer stands before a call that matters.
  if (word.before_paren && after_last == chars.size() && word.text.find("$()") != std::string::npos &&
      powershell_member_is_harmless(word.text)) {
    result.before_paren = false;
  }
  return result;
}

std::vector<ShellWord> shell_words_expand_substitutions(const ShellCheck& check, std::span<const ShellWord> words,
                                                        std::span<const std::string> nested_texts) {
  std::vector<ShellWord> out;
  out.reserve(words.size());
  std::size_t counter = 0;
  for (const ShellWord& w : words) out.push_back(shell_word_expand_substitutions(check, w, nested_texts, counter));
  return out;
}

std::optional<std::string> shell_value_drop_if_unknown(const ShellCheck& check, const std::optional<std::string>& value) {
  if (value && shell_word_uses_unknown_variable(check, *value)) return std::nullopt;
  return value;
}

}  // namespace tv
