// A scripted stand-in for an agent program: a small shell script written into a test's
// folder that records its arguments, environment and standard input, prints canned output
// and error lines, and ends with a chosen exit code (or keeps running, with a child of its
// own, until it is ended). Real child processes, for the tests of the one-question runs and
// the sign-in probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tv::test {

class ScriptAgent {
 public:
  /// How the script reads its standard input before it answers.
  enum class Input { none, line, all };

  /// Writes the script as `<folder>/<name>` (executable) and keeps its records beside it.
  ScriptAgent(const std::string& folder, const std::string& name);

  const std::string& program() const { return program_; }
  /// Lines printed on standard output / standard error, in order.
  void out(const std::vector<std::string>& lines);
  /// Lines printed instead of out()'s, and exit 0, when one of the arguments is `arg`.
  void out_for(const std::string& arg, const std::vector<std::string>& lines);
  void err(const std::vector<std::string>& lines);
  void exit_code(int code);
  void input(Input mode);
  /// Keeps running after its output (with a child process) until ended.
  void hang(bool on);

  /// The arguments of the last run (without the program's own name).
  std::vector<std::string> args() const;
  /// The environment of the last run.
  std::map<std::string, std::string> env() const;
  /// What the last run read on standard input.
  std::string stdin_text() const;
  /// How many times the script was started.
  int runs() const;
  /// The pids of the last run: the script and its child (hang mode); absent until known.
  std::optional<uint32_t> pid() const;
  std::optional<uint32_t> child_pid() const;

 private:
  void write();
  std::string dir_;
  std::string program_;
  std::vector<std::string> out_, err_;
  std::vector<std::pair<std::string, std::vector<std::string>>> out_for_;
  int code_ = 0;
  Input input_ = Input::none;
  bool hang_ = false;
};

/// True once the process is gone (no such pid, or a zombie waiting to be reaped).
bool process_gone(uint32_t pid);
/// Waits until the process is gone; false when the limit passed first.
bool process_gone_within(uint32_t pid, std::chrono::milliseconds limit);

}  // namespace tv::test
