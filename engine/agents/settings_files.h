// The JSON settings files of the agent programs (such as a project's
// .claude/settings.local.json): read into an object, turned back into text in the file's
// own indentation and line ends, and written without losing a change made in between.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"

namespace tv {

/// The error of the agent settings files.
struct HookInstallError {
  std::string code;  // "unreadable", "changed_meanwhile", "could_not_write", ...
  std::string file;
  std::string reason;
  std::vector<std::string> copies;

  /// "<file>: <reason>"
  std::string display() const { return file.empty() ? reason : file + ": " + reason; }
};

template <class T>
using HookResult = std::expected<T, HookInstallError>;

/// What a read saw, so that the write can notice a change made in between.
struct AgentSettingsSeen {
  std::optional<std::string> text;  // the file's bytes; none when the file was missing
};

/// Reads the file into `object` (a missing file gives an empty object). Fails with code
/// "unreadable" when the file cannot be read, is not UTF-8, is not JSON, holds no object,
/// or holds "hooks" that are not an object.
HookResult<AgentSettingsSeen> agent_settings_read(const std::string& path, Json& object);

/// The object as indented text: the indentation of the first indented line of the text
/// as read (two blanks when none), a final line end when that text had one or there was
/// none, and CR LF line ends when that text used them.
std::string agent_settings_text(const Json& object, const std::optional<std::string>& as_read);

/// Writes the text over the file: creates missing folders, refuses with
/// "changed_meanwhile" when the file is no longer as read, keeps a dated copy of the
/// previous file beside it, and replaces the file by renaming a new one over it. Fails
/// with "could_not_write" otherwise.
HookResult<void> agent_settings_write(const std::string& path, const AgentSettingsSeen& seen,
                                      std::string_view text);

}  // namespace tv
