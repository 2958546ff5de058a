// The instruction and settings files that shaped one agent session: those the agent
// program reported loading (hook events, a Codex log's header), and for Claude Code the
// files that apply to its project, each with its size, last change, the session that
// wrote it last and whether that write is unseen; and turning an instruction file off
// (renamed aside with ".tollivane-off") and on again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Db;

/// The latest recorded write of a listed file.
struct InstrWriter {
  std::string session_id;
  std::string title;
  std::string at;
  std::string tool;
  bool this_session = false;
  bool unseen = false;
};

/// One listed file.
struct SessionInstruction {
  std::string path;
  std::string kind;
  std::string reason;
  std::optional<int64_t> loaded_ms;
  std::optional<int64_t> bytes;
  std::optional<int64_t> modified_ms;
  std::optional<InstrWriter> writer;
  bool off = false;
  bool can_turn_off = false;
};

struct SessionInstructions {
  std::vector<SessionInstruction> items;
  bool reported = false;
  std::vector<std::string> studio;
};

/// The files of the session, each listed once at its first occurrence; the database's
/// error. Takes the database lock for each of its queries and snapshots.
Result<SessionInstructions> session_instructions_list(Db& db, const std::string& session_id, const std::string& native_id,
                                                      const std::string& project_folder, const std::optional<std::string>& config_folder,
                                                      const std::optional<std::string>& memory_folder);

/// {"items":[...],"reported":..,"studio":[...]}.
std::string session_instructions_json(const SessionInstructions& list);

/// Turns an instruction file (a ".md" file) off or on by renaming it; the message of what
/// kept it from happening, or nothing when done.
std::optional<std::string> instr_file_turn(const std::string& path, bool on);

}  // namespace tv
