// The hook program's entries in Claude Code's user settings: where that file lies, the shape
// of the hook entries the engine writes, which entries it wants, and how an entry is
// recognised as the hook program's among the person's own. The file is read and written
// through agent_settings/.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/agent_settings/read.h"
#include "engine/base/json.h"

namespace tv {

class Db;

/// The settings file the hooks go into: $TOLLIVANE_HOOKS_FILE when set and not empty, else
/// settings.json in Claude Code's folder as the database handle holds it; could_not_write
/// when neither is known.
HookResult<std::string> hooks_settings_file(const Db& db);

/// One hook of the hook program in Claude Code's settings, wanted or found.
struct HookEntry {
  std::string event;  // "StatusLine" for the status line
  std::optional<std::string> matcher;
  std::string program;
  bool guard = false;
  bool operator==(const HookEntry&) const = default;
};

/// The person's choice: the recording hooks, the guard hook, the status line.
struct Want {
  bool news = false;
  bool guard = false;
  bool status = false;
  bool operator==(const Want&) const = default;
};

/// The wanted hooks in order: the eight recording hooks with `news`, the guard with `guard`.
std::vector<HookEntry> hooks_wanted(const std::string& program, bool news, bool guard);

/// The mode a hook command of the entry passes: the event's name, or "Guard".
std::string hook_entry_mode(const HookEntry& entry);

/// Whether one element of a matcher group's `hooks` runs the hook program: type "command"
/// and a command whose file name (quotes stripped, either slash, any case) is
/// tollivane-hook.exe or tollivane-hook, with nothing after it.
bool hook_program_command(const Json& value);

/// The program part of the object's statusLine when it runs the hook program in the
/// StatusLine mode; none otherwise.
std::optional<std::string> status_line_ours(const Json& object);

/// The hook program's entries of a settings object (the status line last) and the count of
/// the other hook commands.
struct HooksFound {
  std::vector<HookEntry> entries;
  int others = 0;
};
HooksFound hooks_found(const Json& object);

}  // namespace tv
