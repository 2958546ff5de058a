// Instruction files and their change records: which paths count as the agent programs'
// instruction or settings files (CLAUDE.md, AGENTS.md, Claude Code's own rules and
// settings), reading one within fixed limits, keeping its last known content
// (`instr_snapshots`) and recording each change a session's tool call made to one
// (`instr_changes`), with the content before and after, so the person can review it and put
// it back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/store/db.h"

namespace tv {

/// Files larger than this are not read (exactly this size still is).
inline constexpr std::size_t kInstrFileMost = 1048576;

/// True when the path names an instruction or settings file of an agent program: a file
/// named CLAUDE.md, AGENTS.md or CLAUDE.local.md (any case), a place of Claude Code's own
/// folder `config_folder` (rules, hooks, agents, skills, commands, output-styles, the
/// settings files, a project's memory folder), or, outside that folder, anything under a
/// ".claude" folder. Either slash and any case give the same answer.
bool instr_file_kind(std::string_view path, std::optional<std::string_view> config_folder);

/// What reading an instruction file gave.
struct InstrFileContent {
  enum class Kind { text, missing, unreadable };
  Kind kind = Kind::unreadable;
  std::string text;  // the whole text, with `text`
};

/// Reads a regular file of at most kInstrFileMost bytes of valid UTF-8 whole. A path that
/// does not exist is `missing`; a folder, a device, a larger file, bytes that are not UTF-8
/// and any read error are `unreadable`. Never fails otherwise.
InstrFileContent instr_file_read(const std::string& path);

/// Keeps the file's current content as its snapshot (replacing an older one of the same
/// path key). A file that cannot be read leaves the snapshots as they are. The caller holds
/// the database lock; fails with the database's error.
Result<void> instr_snapshot_take(Conn& conn, const std::string& path);

/// The state of a file before a tool call, as a change record takes it.
struct InstrBefore {
  enum class Kind { unknown, absent, text };
  Kind kind = Kind::unknown;
  std::string bytes;  // with `text`
};

/// One change of one file by one tool call.
struct InstrChange {
  std::string path;
  std::string native_id;
  std::string tool;
  std::string tool_use_id;
  std::string at;  // UTC, RFC 3339 with milliseconds
  InstrBefore before;
};

/// Records the change with the file's content now as `after`, then refreshes the file's
/// snapshot. True when a row was added; false when the file is byte for byte as before
/// (nothing written) or the tool call already has a row for this path (only the snapshot is
/// refreshed). The caller holds the database lock; fails with the database's error.
Result<bool> instr_change_record(Conn& conn, const InstrChange& change);

/// A file's state when a tool call that may write it was seen.
struct InstrSnapshot {
  std::string path;
  bool existed = false;  // the file could be read; `content` holds it
  std::string content;
  bool operator==(const InstrSnapshot&) const = default;
};

/// A snapshot of each path that is an instruction file (`instr_file_kind` with
/// `config_folder`), read now, in order; other and empty paths are left out. A file that
/// cannot be read counts as not existing.
std::vector<InstrSnapshot> instr_files_touched(std::span<const std::string> paths,
                                                     std::optional<std::string_view> config_folder);

/// A succeeded tool call's change of one file, waiting to be stored.
struct InstrChangeNote {
  InstrSnapshot snapshot;
  std::string native_id;
  std::string tool_use_id;
  std::string tool;
  bool operator==(const InstrChangeNote&) const = default;
};

/// Marks a change seen: only a change still "new" changes; an id that is not there, or a
/// change seen or put back, is left as it is. Takes the database lock.
Result<void> instr_change_mark_seen(Db& db, int64_t id);

/// How a recorded change stands against its file now.
struct InstrChangeStatus {
  bool created = false;         // the file did not exist before the change
  bool before_unknown = false;  // what the file held before is not known
  bool changed_since = false;   // the file no longer holds what the change left
  bool can_put_back = false;    // the before state is known and nothing changed since
  bool operator==(const InstrChangeStatus&) const = default;
};

/// The status of a change with these columns, reading the file at `path` now.
InstrChangeStatus instr_change_status(const std::string& path, std::optional<int64_t> existed,
                                      const std::optional<std::string>& after, std::string_view state);

/// Stores a noted change at time `at`, in one transaction under the database lock: without
/// a row for the tool call and path key it records the change; a row that another writer
/// stored without knowing the before state (`existed` NULL) gets `existed` and `before`
/// filled in; a complete row is left alone. True when a row was added or filled in.
Result<bool> instr_change_note_store(Db& db, const InstrChangeNote& note, std::string_view at);

}  // namespace tv
