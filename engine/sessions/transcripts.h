// Agent session logs: where Claude Code keeps its data, and (later) the reading of its logs.
#pragma once

#include <optional>
#include <string>

namespace tv {

/// Claude Code's data folder: $CLAUDE_CONFIG_DIR when set and not blank, else ~/.claude;
/// absent when no home folder is known.
std::optional<std::string> claude_config_dir();

}  // namespace tv
