// Changes the owner makes from a project's file browser: new files and folders, moves,
// renames and copies, and moving entries to the Trash. Every change stays inside the project
// folder, never passes through a link or into ".git", and never replaces an existing entry;
// the folders on the way are opened one by one without following links, so a part swapped
// for a link after the checks makes the change refuse rather than land elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// Whether a new entry may have the name (no separators, control or reserved characters,
/// no device name, no trailing space or dot, at most 240 bytes).
bool file_name_is_valid(std::string_view name);

/// Makes an empty file or a folder named `name` in `parent` (relative to the project
/// folder); the refusal code on failure.
std::expected<void, std::string> file_make(const std::string& folder, std::string_view parent, std::string_view name,
                                           bool make_folder);

/// Moves (or with `copy` copies) the entry at `path` to `name` in `parent`, never replacing
/// an entry; a folder is copied with its contents. A move that only changes the letter case
/// of a name on a file system that ignores case goes through a temporary name. The refusal
/// code ("files_inside" for a folder into itself, "files_link" for a link in the tree).
std::expected<void, std::string> file_transfer(const std::string& folder, std::string_view path,
                                               std::string_view parent, std::string_view name, bool copy);

/// Renames `from` to `to` in the open folder `dir` by way of a fresh temporary name, never
/// replacing an entry; when the second step fails the entry gets its old name back. The
/// refusal code of the failed step.
std::expected<void, std::string> rename_through_temporary(int dir, const std::string& from, const std::string& to);

/// Moves the entry at `path` to the Trash after checking its whole tree; the refusal code
/// ("files_confirm" without the owner's confirmation, "files_trash" when the move fails).
std::expected<void, std::string> file_trash(const std::string& folder, std::string_view path, bool confirmed);

/// The records of `project_file_make`, `project_file_transfer` and `project_file_trash`.
std::span<const Operation> api_file_changes_operations();

}  // namespace tv
