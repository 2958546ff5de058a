// One-question runs: the shared records, judges and run skeleton.
#include "engine/asks/once.h"

#include <array>
#include <filesystem>
#include <fstream>

#include "engine/asks/claude.h"
#include "engine/asks/codex.h"
#include "engine/asks/grok.h"
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/proc/feed.h"

namespace tv {

namespace {

// The variables through which a key could reach any of the agent programs.
constexpr std::array<std::string_view, 6> kAgentKeyVariables = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY", "CODEX_API_KEY", "XAI_API_KEY",
    "GROK_CODE_XAI_API_KEY"};

constexpr std::array<std::string_view, 11> kOnceLimitWords = {
    "usage limit", "limit reached", "hit your limit", "session limit", "rate limit", "quota",
    "limit will reset", "out of credits", "run out of credits", "spending limit", "usage balance"};

constexpr size_t kOnceTailChars = 300;

uint64_t once_count_of(const Json& object, std::string_view key) {
  const Json& v = json_member(object, key);
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return 0;
}

// The last standard-error lines joined with single spaces, cut to 300 characters.
std::string once_stderr_tail(const RunningChild& child) {
  std::string joined;
  for (const std::string& line : child.output->stderr_tail()) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  return ask_first_chars(joined, kOnceTailChars);
}

}  // namespace

void AskStop::stop() {
  stop_.store(true);
  std::lock_guard g(lock_);
  if (child_) (void)job_object_terminate(child_->job);
}

std::optional<uint32_t> AskStop::running_pid() {
  std::lock_guard g(lock_);
  if (!child_) return std::nullopt;
  return child_->pid;
}

AskResult ask_way_ask(const AskWay& way, const AskRequest& request, AskStop& stop) {
  switch (way.kind) {
    case AgentProgram::claude:
      return agent_ask_claude(way, request, stop);
    case AgentProgram::codex:
      return agent_ask_codex(way, request, {}, stop);
    case AgentProgram::grok:
      return agent_ask_grok(way, request, stop);
  }
  return std::unexpected(AskFailure::failed("no such agent program"));
}

std::string ask_way_label(const AskWay& way) {
  switch (way.kind) {
    case AgentProgram::claude:
      return ask_claude_label(way);
    case AgentProgram::codex:
      return ask_codex_label(way);
    case AgentProgram::grok:
      return ask_grok_label(way);
  }
  return way.model;
}

bool ask_limit_text_match(std::string_view text) {
  const std::string lower = unicode_lower(text);
  for (std::string_view w : kOnceLimitWords)
    if (lower.find(w) != std::string::npos) return true;
  return lower.find("reached your") != std::string::npos && lower.find("limit") != std::string::npos;
}

std::string ask_answer_model(const Json& event, std::string_view fallback) {
  const Json& usage = json_member(event, "modelUsage");
  if (!usage.is_object() || usage.empty()) return std::string(fallback);
  std::string best;
  uint64_t most = 0;
  bool first = true;
  for (auto it = usage.begin(); it != usage.end(); ++it) {
    const uint64_t out = it.value().is_object() ? once_count_of(it.value(), "outputTokens") : 0;
    // Equal counts: the later entry wins.
    if (first || out >= most) {
      best = it.key();
      most = out;
      first = false;
    }
  }
  return best;
}

uint64_t usage_token_total(const Json& usage) {
  if (!usage.is_object()) return 0;
  return once_count_of(usage, "input_tokens") + once_count_of(usage, "output_tokens") +
         once_count_of(usage, "cache_creation_input_tokens") + once_count_of(usage, "cache_read_input_tokens");
}

void agent_entries_add(ChildProgram& command) {
  for (std::string_view name : kAgentKeyVariables) {
    if (std::find(command.env_remove.begin(), command.env_remove.end(), name) == command.env_remove.end())
      command.env_remove.emplace_back(name);
  }
}

std::string ask_first_chars(std::string_view text, size_t n) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < n; ++count) utf8_append(out, utf8_step(text, i));
  return out;
}

double json_number_or_zero(const Json& object, std::string_view key) {
  const Json& v = json_member(object, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

std::string ask_late_text(std::chrono::nanoseconds limit) {
  const auto minutes = std::chrono::duration_cast<std::chrono::seconds>(limit).count() / 60;
  return "the CLI did not answer within " + std::to_string(minutes) + " minutes";
}

AskFailure ask_error_failure(const std::string& error, const std::string& tail) {
  std::string text = error;
  if (!tail.empty()) text += " " + tail;
  return AskFailure::failed(std::string(text_trim(text)));
}

Result<void> ask_folder_make(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<void> ask_file_write(const std::string& path, std::string_view bytes) {
  auto written = file_write_atomic(path, bytes, 0600);
  if (!written) return fail(written.error().display());
  return {};
}

std::expected<AskRead, AskFailure> ask_program_run(const std::string& scratch, const ChildProgram& command,
                                                   std::chrono::nanoseconds time_limit, AskStop& stop,
                                                   const AskProgramSteps& steps) {
  if (auto made = ask_folder_make(scratch); !made) return std::unexpected(AskFailure::failed(made.error().display()));

  std::shared_ptr<RunningChild> child;
  AskRead read;
  ProgramFeed feed;
  {
    std::unique_lock g(stop.lock_);
    if (stop.stop_.load()) return std::unexpected(AskFailure::stopped());
    if (auto made = ask_folder_make(command.folder); !made)
      return std::unexpected(AskFailure::failed(made.error().display()));
    auto started = child_start_in_job(command);
    if (!started)
      return std::unexpected(
          AskFailure::failed("the CLI could not be started: " + program_start_error_fmt(started.error())));
    child = std::make_shared<RunningChild>(std::move(*started));
    stop.child_ = child;
    if (stop.stop_.load()) {
      (void)job_object_terminate(child->job);
      stop.child_.reset();
      return std::unexpected(AskFailure::stopped());
    }
    if (steps.input.empty() && steps.close_input) {
      child->input.close();
    } else if (!steps.input.empty()) {
      Result<void> given = feed.open(child->input.take(), "ask-in-" + std::to_string(child->pid));
      if (given) given = feed.send(steps.input);
      if (given && steps.close_input) feed.close();
      if (!given) read.error = "the CLI did not take the question: " + given.error().display();
    }
  }

  if (!read.error) {
    const auto now = std::chrono::steady_clock::now();
    // A limit too large for the clock waits for ever rather than wrapping round.
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    const auto deadline = time_limit >= room ? std::chrono::steady_clock::time_point::max()
                                             : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(time_limit);
    for (;;) {
      auto message = child->lines.recv_until(deadline);
      if (!message) {
        if (child->lines.closed()) break;
        read.error = ask_late_text(time_limit);
        break;
      }
      if (std::holds_alternative<ChildMessage::End>(message->value)) break;
      const auto& line = std::get<ChildMessage::Line>(message->value);
      if (line.stream != kStdout) continue;
      if (steps.on_stdout && steps.on_stdout(line.text)) break;
    }
  }

  // The program never outlives its run: its input is closed and its whole job ended.
  child->input.close();
  (void)job_object_terminate(child->job);
  feed.abort();
  feed.join();
  read.tail = once_stderr_tail(*child);
  {
    std::lock_guard g(stop.lock_);
    stop.child_.reset();
  }
  if (stop.stop_.load()) return std::unexpected(AskFailure::stopped());
  return read;
}

}  // namespace tv
