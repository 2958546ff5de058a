// Path words and where they lie: whether an expanded word looks like a path at all, whether
// the place it names stays inside the project context, the noting of outside paths for the
// verdict, and the walks that ask whether any word of a command leaves the project. A word
// relative to an unknown current folder is placed under "/nowhere-that-is", and nothing
// there is ever inside.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/parser.h"

namespace tv {

/// The base for relative words while the current folder is unknown.
inline constexpr std::string_view kNowhereFolder = "/nowhere-that-is";

/// The resolved path lies under the unknown-folder placeholder: its key begins with
/// "nowhere-that-is", or it was placed there as a relative word (also when its ".." steps
/// climb out of the placeholder, which would otherwise look like a real place).
bool path_under_unknown_folder(std::string_view resolved);

/// The text looks like a path: a drive form, a "/", a leading "." or "~" or "\\", "..\",
/// a "\" together with "$", or %USERPROFILE% / %APPDATA%. URLs and bare names do not.
bool shell_word_looks_like_path(std::string_view text);

/// The second test: home, drive, UNC, "//", parent and registry forms.
bool shell_word_looks_like_location(std::string_view text);

/// The word is a harmless target (a null device, "-") or names a place inside the project
/// context; a rooted word whose first segment is no system root is taken as an option-like
/// word unless the check's `strict_roots` is set.
bool shell_path_stays_inside(const ShellCheck& check, std::string_view text);

/// Appends the resolved path of the word to the check's noted paths; nothing when the word
/// cannot be resolved or lands under the unknown-folder placeholder.
void shell_path_note_outside(ShellCheck& check, std::string_view text);

/// The text looks like a path (either test) and does not stay inside.
bool shell_word_is_outside_path(const ShellCheck& check, std::string_view text);

/// The word resolves exactly to one of the project's `exact_folders`.
bool shell_path_is_listed_folder(const ShellCheck& check, std::string_view text);

/// The word may point outside the project: it is joined, uses a variable of unknown value, or
/// names an outside path (which is then noted).
bool shell_word_may_leave_project(ShellCheck& check, const ShellWord& word);

/// True at the first word that may leave the project or holds "$()"; later words are not read.
bool shell_words_any_unknown(ShellCheck& check, std::span<const ShellWord> words);

/// True at the first text that looks like a path and does not stay inside (noted).
bool shell_texts_any_outside_path(ShellCheck& check, std::span<const std::string> texts);

/// As shell_texts_any_outside_path, and also true at a text that holds "$()" or uses an
/// unknown variable.
bool shell_texts_any_outside_or_unknown(ShellCheck& check, std::span<const std::string> texts);

}  // namespace tv
