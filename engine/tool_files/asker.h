// The agent program that sorts a CLAUDE.md into its shared and Claude Code parts, or drafts
// an AGENTS.md: the program the person names, with the account set for it on the project
// and the job's fixed model and effort, through the ask layer.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "engine/asks/asker.h"

namespace tv {

class Db;

/// The asker and the program's display name; a Wait "no_cli" for a name other than
/// "claude", "codex" or "grok" (compared exactly), "gone" when the project's account cannot
/// be read, or the ask layer's refusal.
std::expected<std::pair<Asker, std::string>, Wait> tool_files_ask_model(Db& db, const std::string& data_folder,
                                                                        const std::string& project_folder, const std::string& program);

}  // namespace tv
