// Copies, moves, unpacking and patches that put protected agent files into a project
// without naming them: the contents of a folder holding a .claude folder or a .mcp.json
// copied into the project, an archive unpacked into its .claude folder, a patch that
// changes .claude/settings or .claude/hooks. The walk follows changes of folder and the
// variables a script sets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/permit/shell/parser.h"
#include "engine/permit/shell/project.h"

namespace tv {

/// Whether one simple command of the script copies, moves, unpacks or patches protected
/// agent files into the project.
bool shell_copy_into_protected(std::string_view command, bool powershell, const ShellProject& context);

/// A word's value: quotes trimmed, a $variable looked up in `variables`; none when empty,
/// unknown, or holding $, %, *, ? or a backquote.
std::optional<std::string> shell_word_value(std::string_view text,
                                            const std::unordered_map<std::string, std::string>& variables,
                                            bool powershell);

/// Whether the word is an unquoted short-option cluster holding one of the letters.
bool short_option_has(const ShellWord& word, std::string_view letters);

}  // namespace tv
