// Word expansion as far as the check can know it: the home folder for a leading "~",
// variables in Bash, PowerShell and cmd.exe forms with the values the script gave them, and
// the Bash parameter forms inside braces. What cannot be known stays in the word in a fixed
// form ("${name}" for a variable, "$()" for a substitution), and
// shell_word_uses_unknown_variable tells whether such a leftover could make it a path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/parser.h"

namespace tv {

/// A variable reference inside a word: its name (possibly empty, for the "$()" marker) and
/// the index just behind it.
struct ShellVariableReference {
  std::string name;
  std::size_t end = 0;
};

/// The word as the shell would expand it, as far as the check knows the values.
std::string shell_word_expand(const ShellCheck& check, std::string_view text);

/// The reference whose "$" stands at `index` of the word's code points; none when nothing
/// readable follows the "$".
std::optional<ShellVariableReference> shell_variable_reference_parse(std::u32string_view chars, std::size_t index);

/// The name of a reference at the very start of the text.
std::optional<std::string> shell_word_leading_variable(std::string_view text);

/// An expanded text still holds a reference, at its start or at the start of a path segment,
/// to a variable that is not harmless (also a PowerShell splat, and %NAME% under cmd.exe).
bool shell_word_uses_unknown_variable(const ShellCheck& check, std::string_view text);

/// shell_word_expand of every word from `first` on.
std::vector<std::string> shell_words_expand_from(const ShellCheck& check, std::span<const ShellWord> words,
                                                 std::size_t first);

/// The word with each "$()" marker replaced by the value of its command substitution: the
/// path (with PowerShell member accesses behind it followed), "_" when harmless, "$()" again
/// when unknown or when `nested_texts` has no text for it. `counter` is shared by all words
/// of one command and advances by one per marker.
ShellWord shell_word_expand_substitutions(const ShellCheck& check, const ShellWord& word,
                                          std::span<const std::string> nested_texts, std::size_t& counter);

/// shell_word_expand_substitutions of every word, the counter starting at zero.
std::vector<ShellWord> shell_words_expand_substitutions(const ShellCheck& check, std::span<const ShellWord> words,
                                                        std::span<const std::string> nested_texts);

/// The value, unless it still uses an unknown variable.
std::optional<std::string> shell_value_drop_if_unknown(const ShellCheck& check, const std::optional<std::string>& value);

}  // namespace tv
