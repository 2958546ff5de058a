// The files a session changed, with their line counts, and the bounded diff of one of
// them. In a git repository both compare against the commit that stood when the session
// began; elsewhere they come from the session's own edits (read from its transcript) or,
// failing that, from its edit steps. Nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/changes/edits_read.h"

namespace tv {

class Db;

/// At most this many written files are looked at; the rest are counted in `more`.
inline constexpr size_t kChangedFilesMost = 400;

/// The JSON text of the `SessionChanges` object of a session: folder, git, base, files,
/// more. None when no session has the id; the database's error when its writes cannot be
/// read.
Result<std::optional<std::string>> session_changes_list(Db& db, const std::string& session_id);

/// A diff text cut to whole lines: at most 1200 lines and 163,840 bytes.
struct ClippedDiff {
  std::string text;
  bool cut = false;
  int64_t lines = 0;
};

/// Cuts the diff; `cut` also when the input itself was not complete.
ClippedDiff diff_clip(std::string_view text, bool complete);

/// The diff of a file known only by its edits: one hunk per replacement, placed where its
/// new text stands in the current text (line 1 when nowhere), one per whole-file write.
std::string edit_list_diff(std::string_view label, const std::optional<std::string>& current, const std::vector<EditOp>& ops);

/// What `session_change_diff` gives: the JSON text of the `FileChange` object, no such
/// session, or a file the session did not write.
struct FileChangeOutcome {
  enum class Kind { answer, no_session, unknown };
  Kind kind = Kind::answer;
  std::string json;
};

/// The diff of one written file of the session (`path` as the list gave it in `path` or
/// `name`); the database's error when its writes cannot be read.
Result<FileChangeOutcome> session_change_diff(Db& db, const std::string& session_id, const std::string& path);

}  // namespace tv
