// The session-log store: what a reader found in one log file becomes, in one transaction,
// the session's row in `sessions` (created on the file's first read), its project, and the
// new rows of `messages` (the full-text index follows them by the schema's triggers),
// `steps` and `file_writes`; a fresh read rebuilds the session's rows from the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/error.h"
#include "engine/sessions/log_digest.h"
#include "engine/sessions/log_files.h"

namespace tv {

class Db;

/// One file handed to a reader and then to the store.
struct SessionLogJob {
  SessionLogFile file;
  /// Where the read starts.
  uint64_t offset = 0;
  /// Open tool calls carried over from the last read; empty for a fresh read.
  OpenTools open_tools;
  /// The Codex reader's cursor carried over; empty for a fresh read.
  UserCursor cursor;
  /// The file is read from its start and the session's rows are rebuilt.
  bool fresh = true;
  /// For a file the database knows: its session id after the first ":".
  std::optional<std::string> known_native_id;
};

/// What a successful store gives.
struct StoredSession {
  std::string id;
  uint64_t messages_added = 0;
};

/// Stores one read log. Every failure rolls the whole file back, so the session's stored
/// offset stays and the next scan reads the same lines again. Errors: the database's.
Result<StoredSession> session_rows_store(Db& db, const SessionLogJob& job, ParsedSessionLog parsed, bool fresh,
                                         const std::optional<std::string>& thread_name, int64_t now_ms);

/// True for the entrypoints of sessions a program drives rather than a person.
bool entrypoint_is_sdk(std::string_view entrypoint);

}  // namespace tv
