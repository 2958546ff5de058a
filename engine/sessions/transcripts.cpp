// Agent session logs.
#include "engine/sessions/transcripts.h"

#include <cstdlib>
#include <string_view>

#include "platform/folders.h"

namespace tv {

std::optional<std::string> claude_config_dir() {
  if (const char* v = std::getenv("CLAUDE_CONFIG_DIR")) {
    std::string_view s(v);
    if (s.find_first_not_of(" \t\r\n") != std::string_view::npos) return std::string(s);
  }
  if (auto home = platform::home_dir()) return *home + "/.claude";
  return std::nullopt;
}

}  // namespace tv
