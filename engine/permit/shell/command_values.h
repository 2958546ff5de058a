// Path values of commands: what a command substitution, or a command used as the value of an
// assignment, would give as a path, worked out from its text alone: an exact text, harmless
// (its output cannot name a place that matters), or unknown. Used by word expansion, the
// variable table and the classifier.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/parser.h"

namespace tv {

/// The value of a command: an exact text, harmless, or unknown.
struct PathValue {
  enum class Kind { path, harmless, unknown };
  Kind kind = Kind::unknown;
  std::string text;  // for `path`

  static PathValue of_path(std::string text) { return {Kind::path, std::move(text)}; }
  static PathValue harmless() { return {Kind::harmless, {}}; }
  static PathValue unknown() { return {Kind::unknown, {}}; }
  bool operator==(const PathValue&) const = default;
};

/// The placeholder for the output of a text search over something fetched from the network:
/// a web address on this machine.
inline constexpr std::string_view kLookedUpAddress = "http://localhost/an-address-that-was-looked-up";

/// The value of a command given by its words (their substitutions already replaced) and its
/// call-operator mark; no words give Unknown.
PathValue shell_command_path_value(const ShellCheck& check, std::span<const ShellWord> words, bool call_operator);

/// The value of the inner text of a command substitution: one command, or one followed by
/// filter stages, or a PowerShell ForEach-Object stage that emits one value; anything else
/// is Unknown.
PathValue shell_substitution_path_value(const ShellCheck& check, std::string_view text);

/// The text lists processes (pgrep, pidof, tasklist, Get-Process, ps aux and the like).
bool shell_text_lists_processes(std::string_view text);

}  // namespace tv
