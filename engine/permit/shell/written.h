// Written and deleted paths: the files a shell command text writes or creates (output
// redirections and the targets of tee, touch, sed -i, perl -i, cp/mv and their PowerShell forms,
// Set-Content, Out-File, New-Item) and the files and folders it deletes (rm, del,
// Remove-Item and their kin), following the command's changes of folder. They judge
// nothing; the driver records which files a run wrote, and the explanation of a request
// words what a command does with the display helpers below. Shared with the hook program,
// so it depends only on this folder and the standard library.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/permit/shell/parser.h"

namespace tv {

/// The operand words that an in-place editor writes: sed with -i, -i.bak or --in-place (also
/// bundled, -ni), perl and ruby with -i (-pi -e, -i.bak -pe); the program text (the first
/// operand when no -e gave it) is left out. Empty for any other command or without -i.
/// `name` is the program name, lower case and bare; `args` the words after it.
std::vector<ShellWord> shell_in_place_targets(std::string_view name, std::span<const ShellWord> args);

/// The cleaned absolute paths, in order and without duplicates, that `command` writes or
/// creates when run from `current_folder`; `powershell` picks the dialect. Words that
/// cannot be read as a path (variables, the null device) are left out. Never fails.
std::vector<std::string> shell_written_paths(std::string_view command, bool powershell,
                                             std::string_view current_folder);

/// The cleaned absolute paths, in order and without duplicates, that `command` deletes when
/// run from `current_folder`. Never fails.
std::vector<std::string> shell_deleted_paths(std::string_view command, bool powershell,
                                             std::string_view current_folder);

/// The last part of a path for display ("a/b/" gives "b"); the trimmed text when there is
/// no such part.
std::string path_display_name(std::string_view path);

/// At most three of the texts joined with ", " ("、" for "ja"), followed by "{n} more"
/// ("ほか{n}件") when more were left out.
std::string list_join_more(std::string_view language, const std::vector<std::string>& texts);

/// The template with every "{name}" replaced by its value, the pairs applied in order.
std::string text_fill_placeholders(std::string_view text,
                                   const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tv
