// Where the tests find the real agent programs.
#include "tests/support/agent_programs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tv::test {

bool agent_programs_off() {
  const char* off = std::getenv("TV_NO_AGENT_PROGRAMS");
  return off && std::string(off) == "1";
}

std::string real_claude_program() { return std::string(TV_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/claude"; }

std::string real_claude_missing() {
  std::string program = real_claude_program();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0)
    return "Claude Code is not installed at " + program +
           "; run scripts/setup.sh (or set TV_NO_AGENT_PROGRAMS=1 to skip the tests of the real programs)";
  return {};
}

}  // namespace tv::test
