// What a look at a request gives and the state one look carries. A look decides whether a
// read or a shell command only looks (so a grant for reading outside may cover it) or why
// it does not: it writes, runs something unknown, sends data away or reads where keys are
// kept.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/project.h"

namespace tv {

/// Why a request does not only look; `secret` marks a read where keys are kept.
struct LookObjection {
  std::string why;
  bool secret = false;
};

/// Empty when the request only looks; otherwise the first reason found.
using LookOutcome = std::optional<LookObjection>;

/// An objection that is no secret.
inline LookOutcome look_objection(std::string why) { return LookObjection{std::move(why), false}; }

/// The state of one look; owned by the entry for the length of one call.
struct LookContext {
  explicit LookContext(ShellCheck c) : check(std::move(c)) {}

  ShellCheck check;
  // The folders the command may run in; absent once that is not known any more.
  std::optional<std::vector<std::pair<std::string, uint8_t>>> current_folders;
  ShellProject project;
  std::function<std::optional<std::string>(std::string_view)> env_reader;
  std::map<std::string, std::vector<std::string>> script_values;  // names the text itself set
  std::map<std::string, std::string> script_spellings;
  std::set<std::string> script_unknown;
  uint64_t entries_seen = 0;  // folder entries read by every walk of this look together
  int depth = 0;
  bool powershell = false;
  bool pipe_has_files = false;
  uint8_t pipe_state = 0;
};

/// A name a command sets; an absent value is not known.
struct LookAssignment {
  std::string key;
  std::string name;
  std::optional<std::string> value;
};

/// A folder a command changes to; an absent path is not worked out.
struct LookFolderChange {
  std::optional<std::string> path;
  uint8_t flag = 0;
};

/// What one simple command did that later commands of the script must know.
struct LookEffects {
  std::vector<LookAssignment> assignments;
  std::vector<LookFolderChange> folder_changes;
  uint8_t pipe_state = 2;  // 2: untouched
};

}  // namespace tv
