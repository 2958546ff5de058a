// Small changes to a session's row and marks: its title and archive flag (by id or native
// id), the person's agreement to a session carried from another computer, and whether a
// carried project stays on this computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Conn;
class Db;

/// Sets the person's title (trimmed). Errors: "session not found: <id>", the database's.
Result<void> session_title_set(Db& db, std::string_view id, std::string_view title);
/// A title sent from another computer, kept only where the person here gave none:
/// {"named": true, "id"}, or {"named": false, "why": "not indexed" | "named here"}.
Result<Json> transcript_title_receive(Db& db, std::string_view native_id, std::string_view title);
/// The session id of a native id; none when not indexed. The caller holds the lock.
Result<std::optional<std::string>> session_id_by_native(Conn& c, std::string_view native_id);
/// Archives (ending the session's grants) or unarchives a session.
/// Errors: "session not found: <id>", the database's.
Result<void> session_archive_set(Db& db, std::string_view id, bool archived);
/// Marks a carried session as accepted here: {"agreed": true}, or {"agreed": false} when it
/// carries no `from` mark.
Result<Json> carried_agree_mark(Db& db, std::string_view native_id);
/// Notes whether a carried project stays here ("carry.here:" and the path: "1" or "0").
Result<void> carry_here_set(Db& db, std::string_view path, bool here);

}  // namespace tv
