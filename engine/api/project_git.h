// The git state of a project's files for the interface's file browser: git's short status
// of the project folder (ignored, untracked, in conflict, deleted, added, renamed, changed),
// keyed by the path relative to the project folder. Every failure gives an empty map: the
// browser then shows the files without states.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/api/dispatch.h"
#include "engine/base/error.h"
#include "engine/changes/git_read.h"

namespace tv {

class Db;

/// The canonical folder of a shown project (the overview without hidden ones), or the
/// refusal code: "files_project" (no such shown project), "files_link" (the folder is a
/// link), "files_exists" or "files_io" (it cannot be read).
std::expected<std::string, std::string> project_file_target_check(Db& db, int64_t project_id);

/// The map of path to state from git's `status --porcelain=v1 -z` output; `place` is the
/// project folder relative to the repository's top ("" when they are the same).
std::map<std::string, std::string> git_status_parse(std::string_view output, std::string_view place);

/// Runs git on the folder (at most 5 seconds, 2 MiB of output); empty map on any failure.
std::map<std::string, std::string> git_status_of(const std::string& folder);

/// The record of `project_files_git`.
std::span<const Operation> api_project_git_operations();

}  // namespace tv
