// Shell variables: the key under which a variable is kept (Bash, PowerShell and cmd.exe forms
// of one name share it), the value of a variable with the built-in Windows, PowerShell and
// shell variables, the harmless test for a variable that stays unexpanded, and the
// PowerShell assignment operators. The tables themselves live in the ShellCheck.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/parser.h"

namespace tv {

/// What an assignment gives a variable.
struct AssignedValue {
  enum class Kind { known, unknown, harmless };
  Kind kind = Kind::unknown;
  std::string text;  // the value for `known`
};

/// The key of a variable name as written: "$HOME", "${HOME}", "$env:HOME" and "%HOME%"'s
/// name "HOME" all give "home"; a scope prefix (env, local, using, script, global, private,
/// variable) is dropped.
std::string shell_variable_key(std::string_view name);

/// The value of a variable: a value the script gave it, else a built-in one; none when the
/// value is unknown or the variable has none.
std::optional<std::string> shell_variable_value(const ShellCheck& check, std::string_view name);

/// Records that the script gives the variable `value` (an unknown value when none). A name
/// of unknown value stays unknown; an outside path is replaced only by another outside path
/// that is itself allowed, anything else makes the name unknown.
void shell_variable_set(ShellCheck& check, std::string_view name, const std::optional<std::string>& value);

/// The general assignment: known and unknown values go through shell_variable_set, a
/// harmless value makes the name harmless (or unknown when it held an outside path).
void shell_variable_assign(ShellCheck& check, std::string_view name, const AssignedValue& value);

/// shell_variable_assign of `value`, or of the unknown value when `unknown` is set.
void shell_variable_assign_maybe(ShellCheck& check, std::string_view name, bool unknown, const AssignedValue& value);

/// A variable that stays unexpanded in a word can be ignored when judging paths: given only
/// harmless values, a positional or special parameter, or a PowerShell automatic variable.
bool shell_variable_is_harmless(const ShellCheck& check, std::string_view name);

/// The old value a PowerShell compound assignment starts from: an empty old value counts as
/// unset for "??=" (the command's second word); otherwise the old value unchanged.
std::optional<std::string> shell_assignment_old_value(const std::optional<std::string>& old_value,
                                                      std::span<const ShellWord> words);

/// An unquoted word that is exactly a PowerShell assignment operator.
bool shell_word_is_assignment(const ShellWord& word);

/// The assignment operator at the start of a text ("??=", "+=", "-=", "*=", "/=", "%=", "=").
std::optional<std::string> shell_assignment_operator(std::string_view text);

}  // namespace tv
