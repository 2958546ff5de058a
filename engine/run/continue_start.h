// Continuing a known agent session as a new run (the run-control command `resume`): the
// checks that decide whether the session may be continued here and now, the choice of
// account, and the hand-off to the start of the session's program with the program told
// to continue that session. Nothing is written to the run tables before the hand-off.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/run/refusals.h"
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

}  // namespace tv
