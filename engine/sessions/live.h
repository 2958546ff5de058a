// Which running agent-program processes have a session open, from the small record each
// process keeps in the `sessions` folder of the program's home, checked against the
// process table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

/// One running process that has the session open.
struct LiveSession {
  std::optional<std::string> entrypoint;
  std::optional<std::string> name;
  std::optional<std::string> status;
  uint32_t pid = 0;
};

/// The live processes of the program at home that have native_id open, by ascending pid,
/// leaving out the pids in `excluded`. Never fails: unreadable records are left out.
std::vector<LiveSession> cli_live_sessions_read(const std::string& home, std::string_view native_id,
                                                const std::vector<uint32_t>& excluded);

}  // namespace tv
