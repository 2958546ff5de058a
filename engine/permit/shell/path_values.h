// Path values of words: the word-level steps by which the check works out what a variable or
// a command used as a value would hold, without running anything. A value is an optional
// text; absent means it cannot be known. Blanking puts "_" in place of every variable that
// cannot change where a path leads, so a word with such variables can still be placed on disk.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/command_values.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/parser.h"

namespace tv {

/// The text with every variable reference replaced by "_"; absent when a "$" starts no
/// readable reference, or when a reference at the start of the text or behind "/", ":" or
/// "\" names a variable that is neither harmless nor built in.
std::optional<std::string> shell_word_variables_blanked(const ShellCheck& check, std::string_view text);

/// The blanked form of the first text that has one; absent when none has.
std::optional<std::string> shell_words_first_variables_blanked(const ShellCheck& check,
                                                               std::span<const std::string> texts);

/// The value of one word: "$null" gives the empty text; otherwise the trimmed word expanded
/// and blanked (absent when it cannot be blanked).
std::optional<std::string> shell_word_path_value(const ShellCheck& check, std::string_view text);

/// The value of each word with its trailing commas cut (a PowerShell list a, b, c); absent as
/// soon as one word has none.
std::optional<std::vector<std::string>> shell_words_path_values(const ShellCheck& check,
                                                                std::span<const ShellWord> words);

/// The values of the first word and of every `step`-th word after it; absent as soon as one
/// of them has none.
std::optional<std::vector<std::string>> shell_words_path_values_step(const ShellCheck& check,
                                                                     std::span<const ShellWord> words,
                                                                     std::size_t step);

/// The word may stand as one part of a PowerShell value expression: quoted, a "$" word, or
/// digits (trailing commas cut); never a joined word, a text with "+", or a method call
/// that is not harmless.
bool shell_word_is_plain_value(const ShellWord& word);

/// Some word could name a place: it holds "$", "/", ":", "\", "~" or "..", is joined, calls
/// a method that is not harmless, or is an unquoted text with "+".
bool shell_words_any_path_like(std::span<const ShellWord> words);

/// shell_variable_is_harmless on the reference's name.
bool shell_variable_is_harmless_owned(const ShellCheck& check, const ShellVariableReference& reference);

/// For the words after the command word: the expansion of the word behind the first word
/// that, lower-cased, is one of `option_names` (given in lower case); absent when no such
/// option has a word behind it.
std::optional<std::string> shell_words_option_value(const ShellCheck& check, std::span<const ShellWord> words,
                                                    std::initializer_list<std::string_view> option_names);

/// `earlier` when present; otherwise the first text equal to none of `excluded`.
std::optional<std::string> shell_words_first_not_in(const std::optional<std::string>& earlier,
                                                    std::span<const std::string> texts,
                                                    std::span<const std::string> excluded);

/// One of the words after the first equals `text`, ASCII case ignored.
bool text_in_list_nocase(std::span<const ShellWord> words, std::string_view text);

/// One of `texts` equals, ASCII case ignored, one of the words after the first.
bool texts_any_in_list_nocase(std::initializer_list<std::string_view> texts, std::span<const ShellWord> words);

/// Some unquoted word is "--count" or "-c" (the output is a number).
bool shell_words_any_count_option(std::span<const ShellWord> words);

/// The value of a command given by its words and nested texts: the substitutions of each word
/// are replaced first; no words give Unknown.
PathValue shell_command_path_value_of_words(const ShellCheck& check, std::span<const ShellWord> words,
                                            std::span<const std::string> nested_texts, bool call_operator);

}  // namespace tv
