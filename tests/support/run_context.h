// The engine context of run tests: a data folder with its database and live-run registries
// whose agent program is a stand-in, and the stage of a stored prompt.
#pragma once

#include <optional>
#include <string>

#include "engine/core/context.h"
#include "engine/store/db.h"

namespace tv::test {

/// Makes `data` and `project`, opens `data`/tollivane.db into `ctx` with run registries
/// whose program `index` (0 Claude Code, 1 Codex, 2 Grok) is `program` and that start
/// programs without a pause, and installs the prompt sender. The database's error words
/// when it cannot be opened.
std::optional<std::string> runs_context_open(EngineContext& ctx, const std::string& data, const std::string& project,
                                             size_t index, const std::string& program);

/// "stage|note" of the prompt; "none" when it is not stored.
std::string prompt_stage_of(Db& db, const std::string& prompt_id);

}  // namespace tv::test
