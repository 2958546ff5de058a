// The engine's address file, engine.json in the data folder: where its local listener is
// and the token a caller must present. Read by the studio, the engine and the hook program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace tv {

/// What engine.json holds.
struct EngineInfo {
  uint32_t pid = 0;
  uint16_t port = 0;
  std::string token;
  std::optional<uint16_t> listens;  // the listener for other computers, once opened
  bool operator==(const EngineInfo&) const = default;
};

/// The file's text: {"pid":…,"port":…,"token":…,"listens":…|null}, compact, in that order.
std::string engine_json_text(const EngineInfo& info);
/// Writes engine.json of the data folder (mode 0600) through engine.json.<pid>.tmp renamed
/// over it; when the rename fails, the old file is deleted and the rename tried once more.
/// The error of the file system otherwise; the temporary file is then removed.
Result<void> engine_json_write(const std::string& data_dir, const EngineInfo& info);

/// Reads engine.json of the data folder; absent on any failure (no file, not readable,
/// not the format).
std::optional<EngineInfo> engine_json_read(const std::string& data_dir);
/// The file name of the engine's program, for callers that cannot know its file (the hook
/// program runs from a copy in the data folder).
inline constexpr std::string_view kEngineProgramName = "tollivane";

/// Why the process the file names cannot be the engine, so nothing (the token above all)
/// may be sent to the file's port, which any program may hold once the engine has gone:
/// "that process has ended", "that process does not run this program" (its program file
/// is not `program`, or, for a bare name without "/", not a file of that name; also when
/// it cannot be looked at). Empty when it may be dialled.
std::string engine_process_doubt(const EngineInfo& info, std::string_view program);

/// engine_json_read, absent also when engine_process_doubt has a doubt about its process.
std::optional<EngineInfo> engine_json_read_live(const std::string& data_dir, std::string_view program);

/// Reads the file's text: an object (keys in any order, unknown keys skipped, a key twice
/// refused; `pid`, `port`, `token` required, `listens` absent, null or a port) or the list
/// [pid, port, token, listens]. Absent when it is anything else.
std::optional<EngineInfo> engine_json_parse(std::string_view text);

}  // namespace tv
