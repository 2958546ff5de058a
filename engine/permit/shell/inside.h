// Inside checks: whether a path lies in the project, its extra folders or a folder the
// person allowed, compared by path keys only; the person's profile folder, which stands for
// the home folder wherever the analysis meets ~ or $HOME; and the tests of one argument word
// of a shell command built on them. The path tests know nothing of shells, so that every
// area can call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/permit/shell/project.h"

namespace tv {

/// The key prefix of the placeholder folder "/nowhere-that-is", which stands for a place
/// that cannot be known.
inline constexpr std::string_view shell_nowhere_key = "nowhere-that-is";

struct ShellCheck;

/// True when the folder's key is not empty and `key` (already a comparison key) equals it
/// or begins with it followed by "/".
bool path_is_inside(std::string_view key, std::string_view folder);

/// True when the path lies in the project folder or an extra folder, or in the temporary
/// folder (also written with a "private/" in front, or as /tmp).
bool path_inside_project(const ShellProject& project, std::string_view path);

/// True when the path lies in the project or an allowed folder, or, through its real
/// location, in the real location of the linked folder.
bool path_inside_allowed(const ShellProject& project, std::string_view path);

/// True when the path's key equals the key of one of the folders.
bool path_equals_any(const std::vector<std::string>& folders, std::string_view path);

/// The person's profile folder with `/` separators; absent when the system gives none.
std::optional<std::string> known_folder_path();

/// Makes known_folder_path give `folder` until dropped, then what it gave before (for
/// tests; the override is seen by every thread).
class KnownFolderOverride {
 public:
  explicit KnownFolderOverride(std::optional<std::string> folder);
  ~KnownFolderOverride();
  KnownFolderOverride(const KnownFolderOverride&) = delete;
  KnownFolderOverride& operator=(const KnownFolderOverride&) = delete;

 private:
  std::optional<std::optional<std::string>> previous_;  // the override this one hides, if any
};

/// The folder, unless its key begins with the placeholder "nowhere-that-is".
std::optional<std::string> current_folder_known(const std::optional<std::string>& folder);

/// The path as text (ill-formed UTF-8 replaced) with every `\` turned into `/`.
std::string path_text_forward(std::string_view path);

// The tests of one argument word of a shell command. The word is an expanded word; it is
// placed relative to the check's current folder, or under "/nowhere-that-is" when that is
// unknown, and nothing under the placeholder is ever inside.

/// True when the word is harmless or names a place inside the project, an allowed folder,
/// the linked folder or a shell folder; otherwise false, and the word is noted as outside
/// (a registry path or a word that cannot be placed is refused without a note).
bool shell_path_word_inside(ShellCheck& check, std::string_view word);

/// The same test without the placeholder and without noting: false while the current folder
/// is unknown. Used to judge the value of a variable.
bool shell_word_path_inside(const ShellCheck& check, std::string_view word);

/// With `mode` set shell_path_word_inside, otherwise shell_path_ok_or_note.
bool shell_path_check(bool mode, ShellCheck& check, std::string_view word);

/// True when the word stays inside the project context (harmless targets included);
/// otherwise the word is noted as outside and the answer is false.
bool shell_path_ok_or_note(ShellCheck& check, std::string_view word);

/// Whether the text stays inside the project context; nothing is noted.
bool shell_path_ok_owned(const ShellCheck& check, std::string_view text);

}  // namespace tv
