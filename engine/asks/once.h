// One-question runs of an agent program: the records every run shares (the request, the
// answer, the failure and the stop handle), the run skeleton that starts the program in a
// scratch folder, hands it the question, reads its output until an answer, the deadline or
// a stop, and always ends the program's job; and the small judges the three runs share
// (limit words, the model that answered, the token total). The program-specific parts live
// in claude.h, codex.h and grok.h.
//
// Lock order: an AskStop's lock is taken alone; a child's input lock is taken under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/agents/finders.h"
#include "engine/base/json.h"
#include "engine/proc/child.h"
#include "engine/proc/start.h"

namespace tv {

/// One question.
struct AskRequest {
  std::chrono::nanoseconds time_limit{std::chrono::seconds(240)};
  std::string preamble;  // put before the question; empty when the ask layer asks
  std::string system;    // the instructions for the model
  std::string question;
  std::string effort;  // Codex and Grok only
  std::optional<std::string> schema;           // Codex only: JSON schema text
  std::optional<std::string> readable_folder;  // Claude Code only
  bool web = false;
};

/// A good answer.
struct AskAnswer {
  std::string text;  // trimmed, never empty
  std::string model;
  uint64_t tokens = 0;
  double cost = 0;
};

/// Why there is no answer.
struct AskFailure {
  enum class Kind { limit = 0, failed = 1, stopped = 2 };
  Kind kind = Kind::failed;
  std::string text;  // the program's text (limit) or a sentence (failed); empty when stopped

  static AskFailure limit(std::string text) { return {Kind::limit, std::move(text)}; }
  static AskFailure failed(std::string text) { return {Kind::failed, std::move(text)}; }
  static AskFailure stopped() { return {Kind::stopped, {}}; }
};

using AskResult = std::expected<AskAnswer, AskFailure>;

/// A stop handle shared by the runs and whoever may stop them. Once stopped it stays
/// stopped: every later run given it returns stopped without starting a program.
struct AskRead;
struct AskProgramSteps;
class AskStop {
 public:
  /// Sets the stop flag and ends the job of the running program, if any.
  void stop();
  bool stopped() const { return stop_.load(); }
  /// The process id of the running program; absent between runs.
  std::optional<uint32_t> running_pid();

 private:
  friend std::expected<AskRead, AskFailure> ask_program_run(const std::string& scratch, const ChildProgram& command,
                                                            std::chrono::nanoseconds time_limit, AskStop& stop,
                                                            const AskProgramSteps& steps);
  std::mutex lock_;
  std::shared_ptr<RunningChild> child_;  // guarded by lock_
  std::atomic<bool> stop_{false};
};

/// One way of asking one model through one agent program.
struct AskWay {
  AgentProgram kind = AgentProgram::claude;
  std::string program;  // the program file
  std::string model;    // may be empty
  std::string scratch;  // the folder the program works in; created when missing
  std::optional<std::string> account_folder;
};

/// Runs one question through the way's program (Claude Code, Codex without pictures, or
/// Grok).
AskResult ask_way_ask(const AskWay& way, const AskRequest& request, AskStop& stop);
/// The way's short label: the model (Claude Code), "codex:"+model or "codex", "grok:"+model.
std::string ask_way_label(const AskWay& way);

/// True when the text (lower-cased) speaks of a usage, rate or spending limit.
bool ask_limit_text_match(std::string_view text);
/// The model of `modelUsage` with the most output tokens (the later one on a tie); the
/// fallback when there is no such object or it is empty.
std::string ask_answer_model(const Json& event, std::string_view fallback);
/// input, output, cache creation and cache read tokens of a usage object, each counted when
/// a non-negative integer; 0 for anything that is not an object.
uint64_t usage_token_total(const Json& usage);
/// Adds the removal of the six key variables of the agent programs to the command, each
/// name once.
void agent_entries_add(ChildProgram& command);
/// The first n characters of the text (ill-formed bytes count as one U+FFFD each).
std::string ask_first_chars(std::string_view text, size_t n);
/// The number at `key` when it is a number; 0 otherwise.
double json_number_or_zero(const Json& object, std::string_view key);

// ---- The run skeleton ----

/// What one program adds to the skeleton.
struct AskProgramSteps {
  /// S6: the question for standard input, handed to a writer of its own so that a program
  /// that does not read can hold up neither the run, its deadline nor its stop.
  std::string input;
  /// Standard input is closed once the question is written (Codex, Grok).
  bool close_input = false;
  /// S7: takes one stdout line; true ends reading.
  std::function<bool(const std::string& line)> on_stdout;
};

/// What the skeleton read, for the program's own S9.
struct AskRead {
  std::optional<std::string> error;  // the hand-over or deadline text
  std::string tail;                  // the standard-error tail
};

/// S1 and S4 to S8: creates the scratch folder, starts the command under the stop lock,
/// hands over, reads until the end, the deadline or `on_stdout` says so, and ends the
/// program. A failure or a stop comes back as AskFailure.
std::expected<AskRead, AskFailure> ask_program_run(const std::string& scratch, const ChildProgram& command,
                                                   std::chrono::nanoseconds time_limit, AskStop& stop,
                                                   const AskProgramSteps& steps);

/// "the CLI did not answer within <whole minutes of the limit> minutes".
std::string ask_late_text(std::chrono::nanoseconds limit);
/// Failed with the error text, a space and the tail, trimmed.
AskFailure ask_error_failure(const std::string& error, const std::string& tail);
/// The scratch folder with every missing parent; the system's text when it cannot be made.
Result<void> ask_folder_make(const std::string& folder);
/// Writes a whole input file of a run; the system's text on failure.
Result<void> ask_file_write(const std::string& path, std::string_view bytes);

}  // namespace tv
