// What a session wrote and where those files stand in git: the session's written files
// read from the database, and for each file the repository that holds it, the commit that
// stood when the session began (the base) and the file's path inside the repository.
// A lookup lives for one command; git only ever reads.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Db;

/// git's id of the empty tree: the base of a repository without a commit before the session.
inline constexpr std::string_view kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

/// One file the session wrote.
struct WrittenFile {
  std::string path;                // full path
  std::optional<std::string> rel;  // inside the project folder, "/"-separated
};

/// What a session wrote, earliest write of each file first.
struct SessionWrites {
  std::string folder;                // the project folder as stored
  std::optional<std::string> start;  // the session's started_at as stored
  std::vector<WrittenFile> files;
};

/// The session's written files; none when no session has the id; the database's error.
/// Takes the database lock for its two queries.
Result<std::optional<SessionWrites>> session_writes_read(Db& db, const std::string& session_id);

/// The path of `file` relative to `folder` ("/"-separated), compared without regard to
/// case; none outside the folder or with a ".." segment.
std::optional<std::string> path_rel_in_folder(const std::string& folder, const std::string& file);

/// True when the path names something that exists and is not a folder (links followed).
bool file_present(const std::string& path);

/// One repository met during a command.
struct RepoEntry {
  std::string git;
  std::string top;   // as git printed it
  std::string base;  // 40 hex digits, or kEmptyTreeId
};

/// The lookup state of one command.
struct RepoLookup {
  std::optional<std::string> git;
  std::optional<std::string> start;
  std::vector<RepoEntry> repos;
  // folder -> (repository number, prefix inside it); none: in no repository
  std::map<std::string, std::optional<std::pair<size_t, std::string>>> folders;
};

/// A lookup with the first git of PATH (none: every file lies in no repository).
RepoLookup repo_lookup_new(std::optional<std::string> start);
/// The same with a given git program (empty: none).
RepoLookup repo_lookup_with(std::string git, std::optional<std::string> start);

/// The repository number and the path inside it of a file (which need not exist: its
/// nearest existing folder is asked); none when it lies in no repository.
std::optional<std::pair<size_t, std::string>> repo_locate(RepoLookup& lookup, const std::string& path);

/// Those of the paths (inside the repository) that exist in the entry's base, asked in
/// batches of 40.
std::set<std::string> paths_at_base(const RepoEntry& entry, const std::vector<std::string>& paths);

}  // namespace tv
