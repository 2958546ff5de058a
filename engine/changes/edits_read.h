// The edits a session made to chosen files, read from the session log that its agent
// program wrote (Claude Code, Codex or Grok), in the order the agent made them and without
// the edits of tool calls that failed. Files outside any git repository are compared by
// undoing these edits.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tv {

/// What a write knows of the file before it.
struct BeforeText {
  enum class Kind { no_record, absent, text };
  Kind kind = Kind::no_record;
  std::string text;  // with `text`
  bool operator==(const BeforeText&) const = default;
};

/// One edit of one file.
struct EditOp {
  enum class Kind { replace, write, remove };
  Kind kind = Kind::replace;
  std::string old_text;  // replace
  std::string new_text;  // replace; the whole new file for write
  bool all = false;      // replace: every occurrence, not only the first
  BeforeText before;     // write
  bool operator==(const EditOp&) const = default;
};

/// A replacement of `old_text` by `new_text` (of every occurrence with `all`).
EditOp edit_replace(std::string old_text, std::string new_text, bool all = false);
/// A write of the whole file.
EditOp edit_write(std::string content, BeforeText before = {});
/// The file's deletion.
EditOp edit_remove();

/// Each wanted file's edits by its path key, in transcript order; files without an edit are
/// left out. `provider` is "claude", "codex" or "grok" (any other word reads as Claude
/// Code). A transcript that cannot be opened gives an empty map.
std::map<std::string, std::vector<EditOp>> transcript_edits_read(const std::string& transcript, std::string_view provider,
                                                                 const std::string& project_folder,
                                                                 const std::set<std::string>& wanted_keys);

/// An absolute path unchanged; any other joined to the project folder.
std::string tool_path_resolve(const std::string& project_folder, std::string_view path);

/// The (path, edit) pairs of an apply_patch text: an added file is a write with before
/// absent, each hunk of an updated file a replacement, a deleted file a removal; a moved
/// file gives nothing.
std::vector<std::pair<std::string, EditOp>> patch_edits_read(std::string_view patch);

}  // namespace tv
