// Read-only command recognition: whether a script only looks at files or may write them,
// for the checks of the agent programs' own control files. One-sided: a program it does not
// know counts as writing. Also the program word of a simple command behind wrappers,
// assignments and shell keywords, the git commands that count as not writing, and git's
// subcommand.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/permit/shell/parser.h"

namespace tv {

/// True when no simple command of the script may write a file.
bool shell_read_only_script(std::string_view text, bool powershell);

/// The words from the program word to the end, behind keywords, wrappers (with their
/// options and numbers) and assignments; empty when every word was passed over.
std::vector<ShellWord> shell_program_words(std::span<const ShellWord> words);

/// Whether a git command counts as not writing files: `total` is the number of words of
/// the whole simple command, `program_words` begin with git.
bool git_args_read_only(size_t total, std::span<const ShellWord> program_words);

/// git's subcommand in lower case among the words after `git`; the empty text when an empty
/// word comes first; none when the words run out.
std::optional<std::string> git_subcommand(std::span<const ShellWord> words);

/// Whether a sed script only prints: no w/W/e commands and no s command with a w or e flag.
bool sed_script_read_only(std::string_view script);

/// Whether an awk program only prints to standard output: no system(), getline, pipe or
/// output redirection (a ">" of a comparison counts too; the test is one-sided).
bool awk_program_read_only(std::string_view program);

}  // namespace tv
