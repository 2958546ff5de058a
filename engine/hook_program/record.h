// Hook event records: the JSON record the hook program leaves for every hook call, its file
// in the data folder's hook-events folder, and the short notice that tells a running engine
// new events wait. The engine's import reads the same files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

/// Input longer than this is kept unparsed (its beginning goes to `raw`).
inline constexpr size_t kHookInputLimit = 262144;
/// Characters of unparsed input kept in `raw`.
inline constexpr size_t kHookRawChars = 4000;
/// Every mode but the helper mode ends this long after the program started.
inline constexpr std::chrono::milliseconds kHookLeaveAfter{180};

using HookClock = std::chrono::steady_clock;

/// The input as the record reads it: invalid UTF-8 replaced, leading byte order marks
/// dropped, white space trimmed at both ends.
std::string hook_input_clean(std::string_view bytes);

/// The record of one hook call: id, at_ms, event, session_id, transcript_path, cwd,
/// project_dir, pid, input (and raw, raw_bytes when the input is no object), in this order.
/// `mode` is the event name used when the input names none. Never fails.
Json record_hook_event(const std::optional<std::string>& mode, std::string_view input);

/// The file name of a record: at_ms padded to 15 digits, "-", the id, then `extension`.
std::string hook_event_file_base(const Json& record);

/// Writes the record compact into <data>/hook-events/<base>.tmp and renames it to .json.
/// False when any step failed.
bool write_hook_event(const std::string& data_dir, const Json& record);

/// Tells the engine named by the folder's engine.json (only while the process it names runs
/// the engine's program: an old file's port may belong to anything) that events wait: one hello line of
/// role "hook", one answer line read and ignored, all within what is left of the hook's
/// time from `start`. Silent on every failure.
void engine_hook_notify(const std::string& data_dir, HookClock::time_point start);

}  // namespace tv
