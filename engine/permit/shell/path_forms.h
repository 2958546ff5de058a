// Path forms and paths inside text: lexical tests that sort words which are not plain paths
// (a whole script in one argument, PowerShell provider and drive paths, registry places,
// devices) and the reader that pulls path-like pieces out of a longer text. Text only: no
// file system, no check state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

/// The path-like pieces of a text, in order: drive forms, Unix root folders, parent steps,
/// registry places, home forms, %USERPROFILE%-like forms and, with `with_variables`,
/// $NAME/ forms and "$()/".
std::vector<std::string> shell_text_paths(std::string_view text, bool with_variables);

/// The word is a piece of text or code (operators, or a relative text with blanks) rather
/// than one path.
bool shell_word_is_text(std::string_view word);

/// The path part of a provider-qualified path (Microsoft.PowerShell.Core\FileSystem::C:\x
/// gives C:\x); none for anything else.
std::optional<std::string> powershell_provider_path(std::string_view word);

/// The word is a path on a PowerShell drive that is no disk and none of the harmless ones
/// (env, temp, alias, function, variable): HKLM:\Software, Cert:\.
bool powershell_drive_is_special(std::string_view word);

/// The lower-cased text (leading quotes skipped) is a registry location.
bool registry_path_text(std::string_view lower_text);

/// A drive-relative path such as C:name (letter, colon, then no separator, and no "://").
bool shell_word_is_drive_relative(std::string_view word);

/// A lone "/" or "\", or "\\".
bool shell_word_is_bare_root(std::string_view word);

/// A written-path word names a real file: not empty, no `$`, not "-", NUL or a /dev stream.
bool shell_word_names_file(std::string_view word);

/// Some segment between `/` or `\` separators is exactly "..".
bool path_has_parent_step(std::string_view text);

/// The first character is `/` or `\`.
bool path_starts_with_separator(std::string_view text);

/// The text holds Unicode white space.
bool text_has_whitespace(std::string_view text);

/// The text without its trailing `/` and `\` characters.
std::string path_trim_trailing_separators(std::string_view text);

}  // namespace tv
