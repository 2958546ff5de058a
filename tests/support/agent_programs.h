// The real agent programs that scripts/setup.sh installs into the repository's own .tools
// folder (ignored by git), for the tests that find and run them. Such a test never lets a
// program reach a model service: it runs only what needs no network (such as --help).
#pragma once

#include <string>
#include <vector>

#include "engine/base/json.h"

namespace tv::test {

/// True when TV_NO_AGENT_PROGRAMS is "1": the tests of the real programs are skipped.
bool agent_programs_off();

/// The real Claude Code (.tools/npm/node_modules/.bin/claude), whether or not it is there.
std::string real_claude_program();

/// Empty when the real Claude Code can be run; else a sentence that says what is missing
/// and how to install it.
std::string real_claude_missing();

/// The real Codex (.tools/npm/node_modules/.bin/codex), whether or not it is there.
std::string real_codex_program();
/// As real_claude_missing, for Codex.
std::string real_codex_missing();

/// ccusage (.tools/npm/node_modules/.bin/ccusage), the independent reader of Claude Code's
/// token counts that the usage tests compare with; run offline only.
std::string real_ccusage_program();
std::string real_ccusage_missing();

/// The folder whose node_modules holds the agent-client protocol's library
/// (@agentclientprotocol/sdk), in which the stand-in for Grok is written (.tools/npm).
std::string acp_library_folder();
/// Empty when node is on PATH and the library is installed; else what is missing.
std::string acp_library_missing();
/// The node program found on PATH; empty when there is none.
std::string node_program();

/// A clean environment ("NAME=value" entries) for a real agent program: nothing of the
/// person's own keys, proxies or settings; the program's configuration folder variable
/// `config_var` names `config_dir`, and every proxy variable names `trap`, so a request to
/// anything but loopback ends there.
std::vector<std::string> agent_clean_env(const std::string& home, const std::string& config_var,
                                         const std::string& config_dir, const std::string& tmp,
                                         const std::string& trap);

/// Claude Code's settings file that points it at a loopback model service (`base_url`) and
/// keeps it from reaching anything else: its key, the service, and no updates, telemetry or
/// other traffic.
Json claude_loopback_settings(const std::string& base_url);

}  // namespace tv::test

/// In a test of a real agent program: skips when TV_NO_AGENT_PROGRAMS=1, fails with the
/// reason when the program is not installed (`missing` is real_claude_missing or the like).
#define TV_REQUIRE_REAL_PROGRAM(missing)                                      \
  do {                                                                        \
    if (::tv::test::agent_programs_off())                                     \
      GTEST_SKIP() << "TV_NO_AGENT_PROGRAMS=1: the real agent programs are not tested"; \
    std::string tv_missing_ = missing();                                      \
    ASSERT_TRUE(tv_missing_.empty()) << tv_missing_;                          \
  } while (false)
#define TV_REQUIRE_REAL_CLAUDE() TV_REQUIRE_REAL_PROGRAM(::tv::test::real_claude_missing)
#define TV_REQUIRE_REAL_CODEX() TV_REQUIRE_REAL_PROGRAM(::tv::test::real_codex_missing)
#define TV_REQUIRE_REAL_CCUSAGE() TV_REQUIRE_REAL_PROGRAM(::tv::test::real_ccusage_missing)
#define TV_REQUIRE_ACP_LIBRARY() TV_REQUIRE_REAL_PROGRAM(::tv::test::acp_library_missing)
