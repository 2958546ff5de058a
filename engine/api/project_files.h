// The project folder as the interface's file browser lists it: one level of a folder, or
// the entries anywhere below it whose names hold a text, each with its facts (folder, link,
// heavy build or dependency folder, size, media type). Reads only; the paths a caller gives
// are checked to stay inside the project folder, off links and out of ".git".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/dispatch.h"

namespace tv {

struct FileEntry {
  std::string name;
  std::string path;  // relative to the project folder, "/" between the parts
  bool folder = false;
  bool link = false;
  bool heavy = false;
  uint64_t bytes = 0;
  std::string media;
};

struct FilesListing {
  std::vector<FileEntry> entries;
  bool limited = false;
};

/// Whether the name is one of the build output and dependency folders' names.
bool name_is_heavy(std::string_view name);

/// The parts of a relative path split at "/" and "\", without empty and "." parts.
std::vector<std::string> file_path_parts(std::string_view path);

/// The full path of `path` (relative, "/" or "\" between the parts) inside the folder, which
/// must exist; or the refusal code: "files_outside" (absolute, a drive or ".."),
/// "files_protected" (a ".git" part), "files_link" (a part is a link), "files_io".
std::expected<std::string, std::string> project_file_path_check(const std::string& folder, std::string_view path);

/// The entry's facts; none when they cannot be read.
std::optional<FileEntry> file_entry_of(const std::string& folder, const std::string& full);

/// One level of the folder at `path` (at most 5000 entries), or with a filter the matching
/// entries below it (at most 300, 20000 items looked at, heavy folders and links not
/// entered); folders first, then by name. Or the refusal code.
std::expected<FilesListing, std::string> project_files_list(const std::string& folder, std::string_view path,
                                                            std::string_view filter);

/// The record of `project_files`.
std::span<const Operation> api_project_files_operations();

}  // namespace tv
