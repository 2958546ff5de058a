// Programs in a console window of their own, through tmux; see window.h.
#include "engine/proc/window.h"

#include <cstdlib>
#include <filesystem>

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/proc/child.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

// The tmux client that makes the session answers at once; this only bounds a tmux that hangs.
constexpr auto kWindowClientLimit = std::chrono::seconds(15);

ProgramStartError window_start_failed(const std::string& program, std::string reason) {
  return ProgramStartError{ProgramStartError::Kind::start_failed, program, std::move(reason)};
}

bool window_session_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string window_env_path(const std::vector<EnvPair>& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == "PATH") return it->second;
  return {};
}

// What the tmux client printed on each stream, and how it ended; absent when it did not
// end in time (it is ended then).
struct WindowClientRun {
  std::string out;
  std::string err;
  ChildMessage::End end;
};

std::optional<WindowClientRun> window_client_run(RunningChild& client) {
  client.input.close();
  const auto deadline = std::chrono::steady_clock::now() + kWindowClientLimit;
  WindowClientRun run;
  while (auto message = client.lines.recv_until(deadline)) {
    if (auto* line = std::get_if<ChildMessage::Line>(&message->value)) {
      std::string& into = line->stream == kStdout ? run.out : run.err;
      // Its answer is one number or one error line; nothing more is kept.
      if (into.size() < 4096) into += line->text + "\n";
      continue;
    }
    run.end = std::get<ChildMessage::End>(message->value);
    return run;
  }
  (void)client.job.terminate();
  return std::nullopt;
}

std::optional<uint32_t> window_pid_read(std::string_view text) {
  std::string_view t = text_trim(text);
  if (t.empty() || t.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > 0x7fffffff) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The terminal window that shows the session; none when there is no terminal program or
// it cannot be started: the program runs on, and can be reached through tmux.
std::optional<platform::Job> window_terminal_open(const ChildCommand& command, const std::string& tmux,
                                                  const WindowPlace& place, const std::string& socket) {
  const std::string terminal = path_program_find(window_env_path(command.env), "x-terminal-emulator");
  if (terminal.empty()) return std::nullopt;
  platform::SpawnRequest request;
  request.program = terminal;
  request.argv = {"x-terminal-emulator", "-e", tmux, "-S", socket, "attach-session", "-t", place.session};
  request.folder = command.folder;
  for (const auto& [name, value] : command.env) request.env.push_back(name + "=" + value);
  std::optional<platform::Job> job;
  {
    std::unique_lock g(spawn_lock());
    auto spawned = platform::process_spawn(request);
    if (!spawned) return std::nullopt;
    job = std::move(spawned->job);
  }
  return job;
}

}  // namespace

WindowProgram::WindowProgram(WindowProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      program_(std::move(other.program_)),
      socket_(std::exchange(other.socket_, std::string())),
      terminal_(std::exchange(other.terminal_, std::nullopt)) {}

WindowProgram& WindowProgram::operator=(WindowProgram&& other) noexcept {
  if (this != &other) {
    (void)terminate();
    pid_ = std::exchange(other.pid_, 0);
    program_ = std::move(other.program_);
    socket_ = std::exchange(other.socket_, std::string());
    terminal_ = std::exchange(other.terminal_, std::nullopt);
  }
  return *this;
}

Result<void> WindowProgram::terminate() {
  // With its only pane gone the tmux server ends by itself, and the terminal's client with it.
  Result<void> ended = program_.kill_group();
  terminal_.reset();
  if (!socket_.empty()) {
    std::error_code ec;
    fs::remove(socket_, ec);
    socket_.clear();
  }
  return ended;
}

std::expected<WindowProgram, ProgramStartError> window_program_start(ChildProgram request, bool no_window,
                                                                     const WindowPlace& place) {
  request.env_remove.emplace_back("TMUX");
  request.env_remove.emplace_back("TMUX_PANE");
  auto command = child_command_build(request);
  if (!command) return std::unexpected(command.error());
  const std::string& program = command->program;

  if (!window_session_name_ok(place.session)) return std::unexpected(window_start_failed(program, "bad session name"));
  const char* own_path = std::getenv("PATH");
  const std::string tmux = path_program_find(own_path ? own_path : "", "tmux");
  if (tmux.empty()) return std::unexpected(window_start_failed(program, "tmux was not found on PATH"));
  if (auto made = private_dirs_create(place.folder); !made)
    return std::unexpected(window_start_failed(program, made.error().display()));
  const std::string socket = place.folder + "/" + place.session + ".sock";

  // Several words after "--": tmux runs them as the argument vector, without a shell.
  ChildProgram client{.program = tmux,
                      .args = {"-S", socket, "-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_pid}", "-s",
                               place.session, "-x", "200", "-y", "50", "-c", command->folder, "--", program},
                      .folder = command->folder,
                      .env = command->env,
                      .env_remove = request.env_remove};
  client.args.insert(client.args.end(), command->args.begin(), command->args.end());
  auto started = child_start_in_job(client);
  if (!started) return std::unexpected(window_start_failed(program, program_start_error_fmt(started.error())));
  auto ran = window_client_run(*started);
  if (!ran) return std::unexpected(window_start_failed(program, "tmux did not answer"));
  if (!ran->end.exit_known || ran->end.exit_code != 0) {
    std::string why(text_trim(ran->err));
    return std::unexpected(window_start_failed(program, why.empty() ? "tmux failed" : "tmux failed: " + why));
  }
  auto pid = window_pid_read(ran->out);
  if (!pid) return std::unexpected(window_start_failed(program, "tmux did not name the program's process"));

  // A program that already ended leaves no process to hold: the watch then sees it ended.
  platform::ProcessHold hold;
  if (auto held = platform::process_hold(*pid)) hold = std::move(*held);
  std::optional<platform::Job> terminal;
  if (!no_window) terminal = window_terminal_open(*command, tmux, place, socket);
  return WindowProgram(*pid, std::move(hold), socket, std::move(terminal));
}

}  // namespace tv
