// Hidden code and destructive command names: the names of commands that destroy data or
// stop the machine, and the two questions asked of program code handed to an
// interpreter (a one-line script, an evaluated string): does it name the home folder, and
// does it hide what it runs (decoding, building code from pieces, dynamic evaluation, or a
// shell started with a destructive or system-changing command).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/permit/shell/parser.h"

namespace tv {

/// Commands that destroy data or stop the machine, compared with lower-cased names.
inline constexpr std::array<std::string_view, 41> destructive_command_names = {
    "rm",           "rd",           "ri",          "dd",          "del",          "halt",
    "rmdir",        "erase",        "shred",       "fdisk",       "unlink",       "rimraf",
    "format",       "parted",       "reboot",      "dropdb",      "bcdedit",      "sdelete",
    "db:drop",      "db drop",      "flushdb",     "diskpart",    "shutdown",     "diskutil",
    "db reset",     "db:reset",     "flushall",    "clear-disk",  "drop table",   "remove-item",
    "drop schema",  "format-volume", "stop-computer", "drop database", "migrate reset", "--force-reset",
    "dropdatabase(", "truncate table", "initialize-disk", "remove-partition", "restart-computer",
};

/// True when the (already lower-cased) name is one of destructive_command_names.
bool destructive_command_name(std::string_view name);

/// True when some word's program name is destructive.
bool shell_words_any_destructive_name(std::span<const ShellWord> words);
/// The first destructive program name among the words; none when there is none.
std::optional<std::string> shell_words_find_destructive_name(std::span<const ShellWord> words);

/// True when a word is exactly "-exec" and the next one names a deleting program
/// (rm, rd, ri, del, rmdir, erase, shred, unlink, rimraf, remove-item).
bool shell_words_find_exec_delete(std::span<const ShellWord> words);

/// True when some text holds a backslash followed by U, u, x or an octal digit.
bool shell_words_any_escape(std::span<const std::string> texts);

/// True when the program code names the home folder (homedir(), expanduser, $HOME forms…).
bool text_names_home_folder(std::string_view text);

/// True when the program code hides what it runs: decoding or building code, evaluating
/// it, an escape that spells a printable character, or a shell call whose quoted command
/// is destructive or changes the system.
bool text_hides_code(std::string_view text);

}  // namespace tv
