// Where keys are kept: whether a path names a credential file, a private key, a password
// store or a private part of a home folder; whether reading a folder reaches one; and which
// paths a wildcard pattern stands for, so each can be judged. Decisions on text, except the
// folder walks and the resolution of links; nothing here writes.
#pragma once

#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "engine/permit/looks/context.h"

namespace tv {

/// Folder entries one look may read in all its walks together.
inline constexpr uint64_t kLookEntriesMost = 6000;

/// How much a read reaches: one file, a folder's own entries, or everything below it.
enum class ReadMode { read_one_file = 0, read_folder_level = 1, read_folder_tree = 2 };

/// The parts of a path's comparison key, each cut at a stream colon, without trailing dots
/// and spaces, empty ones dropped.
std::vector<std::string> path_parts(std::string_view path);

/// Whether the parts name a secret by folder, file name, prefix, ending or word.
bool parts_look_secret(const std::vector<std::string>& parts);

/// Whether the parts lie in a private area of a home folder (dot folders, AppData, Library).
bool parts_in_private_home(const std::vector<std::string>& parts);

/// Either of the two rules above, without a project context.
bool path_names_secret(std::string_view path);

/// The rules for the path as written; a path inside the project or an allowed folder is
/// never a secret, and shell folders lift the home rule.
bool path_is_secret_here(std::string_view path, const ShellProject& project);

/// As written, else at its real location (links followed); an unresolvable path counts as
/// written only.
bool path_is_secret(std::string_view path, const ShellProject& project);

/// The objection "keys are kept in <path>" (cleaned), marked secret.
LookObjection look_keys_objection(std::string_view path);

/// An objection when the read reaches a secret or the shared entry budget runs out.
LookOutcome read_reaches_secret(LookContext& looks, std::string_view path, ReadMode mode);

/// Appends every path that `parts` fit below `base`; an objection only when the budget runs
/// out.
LookOutcome glob_paths_expand(LookContext& looks, const std::string& base, std::span<const std::string> parts,
                              std::vector<std::string>& results);

/// Whether one pattern part (`*`, `?`, classes; ASCII letters without case) fits one name.
/// Linear in the name for each star, so no pattern makes it slow.
bool glob_name_matches(std::string_view pattern, std::string_view name);

}  // namespace tv
