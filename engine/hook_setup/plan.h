// The hook plan: the new text of Claude Code's settings file with the hook program's
// entries as the person wants them (recording hooks, guard hook, status line), the
// person's own entries left as they were and where they were; and its application through
// the safe writer, checked by reading the file back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/hook_setup/settings.h"

namespace tv {

struct HookPlan {
  std::string file;
  std::optional<std::string> before;  // none when the file does not exist
  std::string after;
  std::vector<HookEntry> entries;  // the program's entries in the new text
  std::vector<HookEntry> had;      // the program's entries in the old text
  int others = 0;                  // the other hook commands of the old text
};

struct HookApplied {
  std::string file;
  std::vector<HookEntry> entries;
  std::optional<std::string> copy;  // the dated copy made; none when nothing was replaced
};

/// Plans the file's new text for the hook program at `program`; nothing is written. Fails
/// with the reader's `unreadable`, or `status_line_taken` when the status line is wanted and
/// the file names one of the owner's own.
HookResult<HookPlan> hooks_plan(const std::string& path, const std::string& program, const Want& want);

/// Writes the plan (nothing when the text would not change) and checks that the file then
/// holds the planned entries: the writer's errors, or not_as_written.
HookResult<HookApplied> agent_settings_apply(const HookPlan& plan);

}  // namespace tv
