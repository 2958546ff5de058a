// Writing an agent program's settings file: the new text in the old file's indentation and
// line ends, and the one safe writer that replaces such a file. The writer refuses to
// overwrite a file that changed since it was read, keeps a dated copy of what it replaces,
// never leaves a half-written file, keeps writers of other processes out with a lock file
// beside the settings file, reads the result back and keeps at most five dated copies.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "engine/agent_settings/read.h"
#include "engine/base/json.h"

namespace tv {

/// A lock file older than this is taken as left by a writer that died.
inline constexpr int kSettingsLockStaleSeconds = 60;
/// Dated copies kept beside a settings file.
inline constexpr size_t kSettingsCopiesKept = 5;

/// The object as text in the layout of `old`: its first indentation (two spaces without
/// one), a final line end when `old` had one or there was no `old`, and CR LF line ends when
/// `old` holds one anywhere.
std::string settings_text_render(const std::optional<std::string>& old, const Json& object);

/// Replaces the file with `after`, given the text `before` read from it (none when it did
/// not exist). The dated copy is named from `stamp` (local time; now when none) and an
/// existing copy of the same name is kept, since it holds the older text. Gives the dated
/// copy's path (none for a new file), or could_not_write, busy, changed_meanwhile,
/// not_as_written.
HookResult<std::optional<std::string>> agent_settings_write(const std::string& path,
                                                            const std::optional<std::string>& before,
                                                            std::string_view after,
                                                            std::optional<std::time_t> stamp = std::nullopt);

}  // namespace tv
