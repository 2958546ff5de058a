// Continuing a known agent session as a new run (the run-control command `resume`): the
// checks that decide whether the session may be continued here and now, the choice of
// account, and the hand-off to the start of the session's program with the program told
// to continue that session. Nothing is written to the run tables before the hand-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/refusal_text.h"
#include "engine/run/start.h"

namespace tv {

class Db;
struct EngineContext;

/// The facts of a stored session that a continue needs.
struct SessionFacts {
  std::string provider;
  std::string native_id;
  std::string project_path;
  std::string file_path;
  std::string title;
};

/// Continues the session `session_key` ("claude:…", "codex:…", "grok:…"): the id of an
/// already live run of the session, or of the run the program's start made; or the
/// refusal. `take_over` skips the checks that the session belongs here and that no other
/// program holds it or wrote it just now.
std::expected<int64_t, RunError> run_start_cmd(EngineContext& ctx, std::string_view session_key, bool take_over,
                                               const Options& options);

/// The session row of the key joined with its project; none when no session has the key.
Result<std::optional<SessionFacts>> session_facts_read(Db& db, std::string_view session_key);

/// A session file written less than this long ago counts as written just now.
inline constexpr std::chrono::seconds kRecentWrite{60};

/// How long ago a file was last written.
struct FileAge {
  bool recent = false;   // fewer than 60 seconds
  uint64_t seconds = 0;  // whole seconds, rounded down; a write in the future counts as 0
};

/// The age of the file's last write; (false, 0) when the file cannot be read.
FileAge session_file_age_check(const std::string& path);
/// The same, measured at `now`.
FileAge session_file_age_check(const std::string& path, std::chrono::system_clock::time_point now);

/// The processes of Claude Code outside this engine that have the session open, looked for
/// in the account's folder (else the default Claude Code folder of the agent-program
/// setup, else Claude Code's own); `storage` when the account cannot be read.
std::expected<std::vector<Holder>, RunError> session_holders_find(EngineContext& ctx, int64_t account,
                                                                  std::string_view native_id);

/// Whether the studio may continue the session: passes with `take_over`, for an unknown
/// key, and when the session's last change was the studio's own; else `outside` with the
/// place (and, for Claude Code, the holders found under `account`); `storage` on a failed read.
std::expected<void, RunError> session_continue_check(EngineContext& ctx, std::string_view session_key,
                                                     bool take_over, int64_t account);

}  // namespace tv
