// Argument words and outside paths: the questions the classifier asks of a command's words,
// over and over: which words are options and which operands, which words a wrapper runs,
// and whether some operand names a place outside the project, one of the listed folders, or
// hides an outside path inside a longer text. Each question stops at the first word that
// answers, so exactly the paths up to that word are noted.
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

/// "-x" (not a lone "-"), and, with `slash_options` (a program of cmd.exe's style, or cmd.exe
/// itself), a "/" word of two to four characters of letters and "?" (/F, /IM, /PID, /?) and
/// Git Bash's "//x" form of it. For any other program "//home" is a path: Bash on Linux reads
/// it as /home.
bool shell_word_is_option(std::string_view text, bool slash_options);

/// Some word is quoted or no option, and is not a lone unquoted "-".
bool shell_words_any_operand(std::span<const ShellWord> words, bool slash_options);

/// The command that a wrapper runs, from the wrapper's arguments (its own name not among
/// them): leading options, NAME=VALUE words, empty words and numbers are skipped; from the
/// first other word on every word is taken. `here_string` is cleared for "xargs".
std::vector<ShellWord> shell_words_inner_command(std::span<const ShellWord> words, std::string_view wrapper_name);

/// Behind the first `n` words, the first that is empty or does not begin with "-".
std::optional<ShellWord> shell_words_first_operand_from(std::span<const ShellWord> words, std::size_t n);

/// Each word as written, a quoted word with white space wrapped again in quotes (PowerShell:
/// single quotes with inner ones doubled; Bash: double quotes), to rebuild a nested script.
std::vector<std::string> shell_words_join_quoted(std::span<const ShellWord> words, bool powershell);

/// The expanded word (with no "$" left) looks like a path or location and does not stay
/// inside; it is then noted.
bool shell_word_path_outside(ShellCheck& check, std::string_view text);

/// Over the words that are no redirect targets and are quoted or no options: some word is
/// outside by shell_word_path_outside; then `extra` (the command word, where the classifier
/// asks for it) is judged the same way.
bool shell_words_any_operand_outside(std::span<const ShellWord> words, bool slash_options, ShellCheck& check,
                                     const ShellWord* extra = nullptr);

/// Some word (trailing commas cut) is joined, mentions or uses an unknown variable, or looks
/// like a path that shell_path_word_inside refuses (which notes it).
bool shell_words_any_path_outside(ShellCheck& check, std::span<const ShellWord> words);

/// Some word that looks like a location (and does not begin with "\\") expands to a place
/// that does not stay inside (noted).
bool shell_words_any_location_outside(ShellCheck& check, std::span<const ShellWord> words);

/// Some expanded text is outside: by shell_path_word_inside with `mode` set, else by
/// shell_path_stays_inside (noted).
bool shell_words_any_outside(std::span<const std::string> texts, bool mode, ShellCheck& check);

/// Some expanded text does not stay inside (noted).
bool shell_words_any_expanded_outside(ShellCheck& check, std::span<const std::string> texts);

/// Some text, as it is, does not stay inside (noted).
bool shell_paths_any_outside(ShellCheck& check, std::span<const std::string> texts);

/// Some here-string uses an unknown variable, is as a whole an outside path, or holds an
/// outside path piece (noted).
bool shell_words_any_herestring_path_outside(ShellCheck& check, std::span<const ShellWord> words);

/// Some word is exactly a variable of unknown value, or holds an outside path piece (noted).
bool shell_words_any_embedded_path_outside(ShellCheck& check, std::span<const ShellWord> words);

/// Over the words that are no redirect targets and are quoted or no options: some expansion
/// resolves exactly to one of the listed folders.
bool shell_words_any_listed_folder(std::span<const ShellWord> words, bool slash_options, const ShellCheck& check);

/// The first text that looks like a location, or like a path that does not stay inside; not
/// noted.
std::optional<std::string> shell_words_find_outside_path(const ShellCheck& check, std::span<const std::string> texts);

}  // namespace tv
