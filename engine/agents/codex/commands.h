// What Codex's commands and file changes are, in the terms of the studio's permission
// checks: a command value as one command line, the shell it runs in with its script, the
// paths of a file change and the tool calls (Write, Edit, PowerShell) a change amounts to.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json.h"

namespace tv {

/// The text of a Codex `command` value: a text unchanged; an array of texts as one command
/// line of POSIX shell words joined by single spaces; anything else (or a word holding a
/// NUL) the empty text.
std::string codex_command_text(const Json& command);

/// The shell a command line runs in and what it runs there.
struct CommandShape {
  std::string_view shell;  // "Bash", "PowerShell" or "CodexCommand"
  std::string command;
};
/// "Bash" for a sh/zsh/bash/dash wrapper with -c/-lc/-ic/-lic, "PowerShell" for a
/// pwsh/powershell wrapper with -Command (the script after the flag); "CodexCommand" with
/// an empty command for a blank line; any other line is "PowerShell" with the line as given.
CommandShape codex_command_shape(std::string_view line);

/// The line split into words by POSIX shell rules; absent for an unterminated quote or a
/// backslash at the end.
std::optional<std::vector<std::string>> shell_words_split(std::string_view line);
/// The word quoted for a POSIX shell where it needs it; absent when it holds a NUL.
std::optional<std::string> shell_word_quote(std::string_view word);

/// The text `path` of each change object of the array, in order.
std::vector<std::string> codex_change_paths(const Json& changes);

/// The tool calls of the changes, in order: a deletion as PowerShell's Remove-Item, an
/// added file as Write, anything else as Edit; a move adds a Write of the new path.
std::vector<std::pair<std::string, Json>> codex_file_changes_tools(const Json& changes);

/// True when every key of the schema object is one of the plain form's keys.
bool codex_elicitation_schema_plain(const Json& schema);

}  // namespace tv
