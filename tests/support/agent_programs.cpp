// Where the tests find the real agent programs.
#include "tests/support/agent_programs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/line_program.h"

namespace tv::test {

bool agent_programs_off() {
  const char* off = std::getenv("TV_NO_AGENT_PROGRAMS");
  return off && std::string(off) == "1";
}

namespace {

std::string npm_program(const char* name) {
  // Appended piece by piece: g++ 12 mistakes the chained + of literals for an overrun.
  std::string path(TV_SOURCE_DIR);
  path.append("/.tools/npm/node_modules/.bin/").append(name);
  return path;
}

std::string program_missing(const char* title, const std::string& program) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0)
    return std::string(title) + " is not installed at " + program +
           "; run scripts/setup.sh (or set TV_NO_AGENT_PROGRAMS=1 to skip the tests of the real programs)";
  return {};
}

}  // namespace

std::string real_claude_program() { return npm_program("claude"); }
std::string real_claude_missing() { return program_missing("Claude Code", real_claude_program()); }

std::string real_codex_program() { return npm_program("codex"); }
std::string real_codex_missing() { return program_missing("Codex", real_codex_program()); }

std::string real_ccusage_program() { return npm_program("ccusage"); }
std::string real_ccusage_missing() { return program_missing("ccusage", real_ccusage_program()); }

std::string acp_library_folder() { return std::string(TV_SOURCE_DIR) + "/.tools/npm"; }

std::string node_program() {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;  // a relative entry depends on where the test runs
    const std::string node = dir + "/node";
    if (::access(node.c_str(), X_OK) == 0) return node;
  }
  return {};
}

std::string acp_library_missing() {
  if (node_program().empty()) return "node is not on PATH; run scripts/setup.sh";
  const std::string package = acp_library_folder() + "/node_modules/@agentclientprotocol/sdk/package.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(package, ec))
    return "the agent-client protocol library is not installed at " + package +
           "; run scripts/setup.sh (or set TV_NO_AGENT_PROGRAMS=1 to skip the tests that need it)";
  return {};
}

std::vector<std::string> agent_clean_env(const std::string& home, const std::string& config_var,
                                         const std::string& config_dir, const std::string& tmp,
                                         const std::string& trap) {
  return env_entries({{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                      {"HOME", home},
                      {config_var, config_dir},
                      {"TMPDIR", tmp},
                      {"SHELL", "/bin/bash"},
                      {"LANG", "C.UTF-8"},
                      {"HTTPS_PROXY", trap},
                      {"HTTP_PROXY", trap},
                      {"https_proxy", trap},
                      {"http_proxy", trap},
                      {"NO_PROXY", "127.0.0.1"},
                      {"no_proxy", "127.0.0.1"}});
}

Json claude_loopback_settings(const std::string& base_url) {
  return Json{{"env",
               {{"ANTHROPIC_BASE_URL", base_url},
                {"ANTHROPIC_API_KEY", "dummy-key"},
                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"DISABLE_AUTOUPDATER", "1"},
                {"DISABLE_TELEMETRY", "1"}}}};
}

}  // namespace tv::test
