// Option forms of git, find, deletions and package managers: the small tests by which the
// classifier reads one dangerous option of a tool it recognised by name: a recursive
// deletion, a forced push, a global git setting, a find that deletes without a filter, a
// package installed globally or into a chosen folder. They read argument texts as the
// classifier passes them and answer at the first text that qualifies.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tv {

/// "-" and ASCII letters holding "r" (-r, -rf, -fr), "--recursive", a beginning of
/// "-recurse" of two to eight characters, or "/s".
bool shell_word_is_recursive_option(std::string_view text);

/// Some text, or else `extra`, is a recursive option.
bool shell_words_any_recursive_option(std::span<const std::string> texts, std::optional<std::string_view> extra);

/// The recursive option of one deleting command: in PowerShell a beginning of "-recurse" of
/// two to eight characters; otherwise "-" and letters holding "r", "--recursive", or, with
/// slash options, "/s".
bool shell_words_recursive_option(std::span<const std::string> texts, bool powershell, bool slash_options);

/// Some text is "--recursive", or begins with one "-" (not "--") and holds "r" once
/// lower-cased (-R, -Recurse, and also -Force).
bool shell_words_any_r_option(std::span<const std::string> texts);

/// Some text begins with "-" and holds "d" (git clean -d, -fd, -xdf, --dry-run).
bool shell_words_any_d_option(std::span<const std::string> texts);

/// Some text is a filter option of find (-name, -path, -type, -mtime …).
bool find_filter_option(std::span<const std::string> texts);

/// From the first "config" on, after skipping `skip` texts, the texts that are empty or do
/// not begin with "-"; two or more mean that a key and a value were given.
std::size_t git_config_operand_count(std::span<const std::string> texts, std::size_t skip);

/// Some text is a writing option of git config (--add, --unset, --edit …).
bool git_config_write_option(std::span<const std::string> texts);

/// Some text begins with "--force" or is exactly "-f".
bool shell_words_any_force_option(std::span<const std::string> texts);

/// Some text is "init", "worktree" or "clone".
bool git_subcommand_creates_repo(std::span<const std::string> texts);

/// Some text is "--global", "global" or "-g".
bool shell_words_any_global_option(std::span<const std::string> texts);

/// Some text is "i", "add" or "install".
bool shell_words_any_install_word(std::span<const std::string> texts);

/// One of the first `n` texts is exactly "install".
bool shell_words_install_after(std::span<const std::string> texts, std::size_t n);

/// The text holds a character other than an ASCII digit or ".".
bool text_not_version_number(std::string_view text);

/// The position of the first neighbouring pair "-m", "pip".
std::optional<std::size_t> shell_words_find_python_pip(std::span<const std::string> texts);

/// The text behind the first pip target option (-t, --target, --root, --prefix).
std::optional<std::string> shell_words_find_install_target_option(std::span<const std::string> texts);

/// `earlier` when present; else the value of the first "--target=", "--prefix=" or "--root=".
std::optional<std::string> shell_words_install_target_inline(std::optional<std::string> earlier,
                                                             std::span<const std::string> texts);

/// "remove", "update", "uninstall" or "install" (conda, mamba, micromamba).
bool package_subcommand_changes(std::string_view text);

/// The text behind the first "--prefix" or "-p" (the environment folder of conda).
std::optional<std::string> shell_words_find_prefix_option(std::span<const std::string> texts);

/// Some text is "--pre" or begins with "--pre=" (a search tool's preprocessor command).
bool shell_words_any_pre_option(std::span<const std::string> texts);

}  // namespace tv
