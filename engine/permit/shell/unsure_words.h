// Variables and unsure words: the questions the classifier asks about words in the light of
// the variable table (does a word mention a variable of unknown value, start a path with a
// variable the script never set, stand for the script's arguments, or is it a PowerShell
// expression whose result is not plain text), and the small text forms the table needs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/parser.h"

namespace tv {

/// The lower-cased word holds "$name" (not followed by a name character) or "${name}" for a
/// name of unknown value.
bool shell_word_mentions_unknown_variable(const ShellCheck& check, std::string_view word);

/// The word (double quotes at its ends removed) is exactly "$name" or "${name}" of a name of
/// unknown value.
bool shell_word_is_unknown_variable(const ShellCheck& check, std::string_view word);

/// Some lower-cased word holds "$name" for a name of the set.
bool shell_words_mention_variable_of(std::span<const ShellWord> words, const std::unordered_set<std::string>& names);

/// Some word starts with a reference to a variable of the set, a positional parameter, "$@"
/// or "$*".
bool shell_words_any_argument_variable(std::span<const ShellWord> words, const std::unordered_set<std::string>& names);

/// Some word starts a path with a variable that neither the script nor the system defines
/// ($DIR/x becomes /x when DIR is empty).
bool shell_words_any_unset_variable_root(const ShellCheck& check, std::span<const ShellWord> words);

/// The word holds "$()", or starts with "$" and uses an unknown variable.
bool shell_word_has_substitution(const ShellCheck& check, std::string_view word);

/// Some word is unsure: holds "$()", is joined, calls a member that is not harmless, is an
/// unquoted text with "+", or starts with "$" and uses an unknown variable.
bool shell_words_any_unsure(const ShellCheck& check, std::span<const ShellWord> words);

/// The word is a PowerShell expression whose result need not be plain text.
bool shell_word_is_unsure(const ShellWord& word);

/// The member after the last "." is trim, trimend, tostring or trimstart.
bool powershell_member_is_harmless(std::string_view text);

/// The reference at the start of the word when it covers the whole word.
std::optional<ShellVariableReference> shell_word_whole_variable(std::string_view word);

/// The variable key of an unquoted "$name" word (trailing commas cut), also behind a
/// PowerShell cast such as [int]$n.
std::optional<std::string> shell_word_variable_key(const ShellWord& word);

/// The script set CDPATH to a known value / to an unknown one.
bool shell_values_has_cdpath(const ShellCheck& check);
bool shell_names_has_cdpath(const ShellCheck& check);

/// Follows a PowerShell member chain such as .Parent.FullName from `index` of the word's
/// code points (up to `end`): members that keep the value keep it, name members give
/// "a-name", place members give "$()", and any other member stops the walk before its ".".
/// Gives the value and the index where the walk stopped.
std::pair<std::string, std::size_t> powershell_member_chain(std::string value, std::u32string_view chars,
                                                            std::size_t end, std::size_t index);

/// cmd.exe delayed expansion written as percent forms: !NAME! becomes %NAME%.
std::string cmd_delayed_to_percent(std::string_view text);

/// The name without its leading ASCII letters and the colons behind them (env:Path gives
/// Path; a name without a colon gives an empty text).
std::string env_variable_name(std::string_view name);

std::string home_roaming_path(std::string_view home);
std::string home_local_path(std::string_view home);
std::string powershell_profile_path(std::string_view home);
std::string mktemp_placeholder_path(std::string_view folder);

}  // namespace tv
