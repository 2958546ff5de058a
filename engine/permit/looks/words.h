// The words of a command as the looks see them: worked-out texts with the flags that say how
// the shell would still treat them; the bare program name; the options of a looked-at
// program; and the names a command may set without changing what later commands do.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/permit/looks/context.h"
#include "engine/permit/shell/parser.h"

namespace tv {

struct LookWord {
  std::string text;     // the worked-out text, or the parsed text when it cannot be
  std::string written;  // the parsed text, quoted by objections
  bool known = false;
  bool quoted = false;
  bool may_glob = false;
  bool has_brace = false;
  bool has_dollar = false;
};

/// The options of one command in order (name, values) and its positional words.
struct ParsedOptions {
  std::vector<std::pair<std::string, std::vector<LookWord>>> options;
  std::vector<LookWord> positional;
};

/// How a program's options are written: letters alone ("#" admits a digit cluster), letters
/// with a value, long names (a trailing "=" takes a value).
struct OptionSets {
  std::string_view alone;
  std::string_view with_value;
  std::vector<std::string_view> long_names;
};

/// The 21 names of places, which the looks never take from a lower-case reference.
std::span<const std::string_view> look_place_names();
bool look_place_name(std::string_view key);

/// True for the targets that read or write nothing ("-", "nul", "$null", "/dev/null" and
/// the other standard devices); `lower` is lower-cased.
bool look_quiet_target(std::string_view lower);

/// Not empty, ASCII letters, digits and "_", not beginning with a digit.
bool is_plain_name(std::string_view text);

/// The (scope, name) references of a word in order; empty names left out.
std::vector<std::pair<std::string, std::string>> word_variable_refs(std::string_view text, bool powershell);

/// The text a word stands for, or none when the looks cannot work it out.
std::optional<std::string> look_word_value(const LookContext& looks, const ShellWord& word);

LookWord look_word_make(const LookContext& looks, const ShellWord& word);
/// Every word; in Bash an unquoted word that expands to nothing vanishes.
std::vector<LookWord> look_words_make(const LookContext& looks, std::span<const ShellWord> words);
/// True when some word is not known, has a brace group or holds white space.
bool look_words_need_split(std::span<const LookWord> words);

struct AssignmentSplit {
  std::string name;
  bool append = false;
  std::string value;
};
std::optional<AssignmentSplit> assignment_split(std::string_view text);

/// The bare lower-case program name, or why the program word is none.
std::expected<std::string, LookObjection> look_program_name(const LookContext& looks, std::string_view text);

/// "where <word> leads is not known" when a word is not known.
LookOutcome look_words_all_known(std::span<const LookWord> words);
bool word_is_path_form(std::string_view text);

std::expected<ParsedOptions, LookObjection> look_options_parse(const LookContext& looks,
                                                               std::span<const LookWord> words,
                                                               const OptionSets& sets);
bool options_have_any(const ParsedOptions& parsed, std::initializer_list<std::string_view> names);
std::vector<LookWord> options_values_of(const ParsedOptions& parsed, std::initializer_list<std::string_view> names);

/// Empty when a command may set the name; else why not (read by the shell, a program, or
/// set in the environment).
LookOutcome look_name_settable(const LookContext& looks, std::string_view name);

}  // namespace tv
