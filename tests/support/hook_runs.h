// Running the built hook program as Claude Code does: arguments, a JSON input on standard
// input (or an input that stays open), extra environment variables; its output, exit code
// and wall time come back. Also a one-shot loopback listener that stands in for an
// engine's host and answers one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/processes.h"

namespace tv::test {

struct HookRun {
  int exit_code = -1;
  std::string output;
  std::chrono::milliseconds took{0};
};

struct HookRunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set over the test's environment
  std::vector<std::string> env_remove;
  bool hold_input = false;  // standard input stays open until the program ended
  // When set, the input is written in two parts: its first `split_at` bytes, then, `gap`
  // after the program took them, the rest.
  std::optional<size_t> split_at;
  std::chrono::milliseconds gap{0};
  std::string folder;       // working folder; the test's when empty
};

/// Runs the hook program (or `program`) with the arguments and the input.
HookRun hook_run(const std::vector<std::string>& args, const std::string& input, const HookRunOptions& options = {},
                 const std::string& program = {});

/// A listener on 127.0.0.1 that accepts one connection on a thread of its own, reads one
/// line and answers `answer` (nothing when empty). engine.json of `data_dir` names it, with
/// `pid` as the engine's process; without one, a NamedSleeper "tollivane" that lives as long
/// as this listener, so the file looks like a live engine's.
class OneLineEngine {
 public:
  OneLineEngine(const std::string& data_dir, std::string token, std::string answer, std::optional<uint32_t> pid = {});
  ~OneLineEngine();
  OneLineEngine(const OneLineEngine&) = delete;
  OneLineEngine& operator=(const OneLineEngine&) = delete;
  /// The line that arrived (without its line end), waiting at most `limit` for it.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  uint16_t port() const { return port_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<NamedSleeper> stand_in_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace tv::test
