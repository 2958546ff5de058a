// The stored key of a project folder, the lookup that finds (or makes) a folder's project
// row, and the keys of the per-project settings. The other path texts (path_clean, path_key, path_strip_verbatim) live in
// engine/base/path_text.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/path_text.h"

namespace tv {

class Conn;

/// The key of a project folder: "/" made "\", trailing "\" trimmed down to no fewer than
/// 3 bytes; lower-cased (full Unicode) only where the file system folds case
/// (kPathKeysFoldCase). "." and ".." are kept as written.
std::string project_path_key(std::string_view path);

/// The id of the project whose key matches the path's; a missing project is created
/// (kind "real", "chat" or "generated"). When another writer inserts the same key first,
/// its row is found and returned. Fails with the database's error.
Result<int64_t> project_find_by_path(Conn& conn, std::string_view path);

/// The keys of the per-project settings: the prefix followed by the folder's path key.
std::string retry_project_key(std::string_view path);
std::string notify_project_key(std::string_view path);
std::string continue_project_key(std::string_view path);

}  // namespace tv
