// A program in a console window of its own, its streams not connected to the engine. On
// Linux the program runs in a detached tmux session on a tmux server of its own (a private
// socket in a folder the engine names), started with an argument vector and never through
// a shell; a terminal window (`x-terminal-emulator` on the program's PATH) attaches to it
// unless no window is wanted. The session's pane process is the program itself, so its id
// is the program's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/proc/start.h"
#include "platform/process.h"
#include "platform/process_alive.h"

namespace tv {

/// A started window program. Dropping it ends the program (and its process group), the
/// terminal showing it, and removes the tmux socket.
class WindowProgram {
 public:
  WindowProgram() = default;
  WindowProgram(uint32_t pid, platform::ProcessHold program, std::string socket, std::optional<platform::Job> terminal)
      : pid_(pid), program_(std::move(program)), socket_(std::move(socket)), terminal_(std::move(terminal)) {}
  WindowProgram(WindowProgram&& other) noexcept;
  WindowProgram& operator=(WindowProgram&& other) noexcept;
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;
  ~WindowProgram() { (void)terminate(); }

  /// The program's process id.
  uint32_t pid() const { return pid_; }
  /// The tmux server's socket.
  const std::string& socket() const { return socket_; }
  /// Whether a terminal window was opened for it.
  bool has_terminal() const { return terminal_.has_value(); }
  /// A hold on the program of its own, to wait for its end without this object.
  Result<platform::ProcessHold> hold_copy() const { return program_.copy(); }
  /// Waits up to `limit` for the program to end; true once it ended (or that cannot be asked).
  bool ended_within(std::chrono::milliseconds limit) const { return program_.ended_within(limit); }
  /// Ends the program with its group and the terminal, and removes the socket; an ended
  /// program counts as ended. The system's error when the program could not be ended.
  Result<void> terminate();

 private:
  uint32_t pid_ = 0;
  platform::ProcessHold program_;  // none when the program had ended before it was held
  std::string socket_;
  std::optional<platform::Job> terminal_;
};

/// Where a window program's tmux server listens: `folder` (created mode 0700 when
/// missing) holds the socket named `session` followed by ".sock"; `session` names the tmux
/// session and may hold only letters, digits, "-" and "_".
struct WindowPlace {
  std::string folder;
  std::string session;
};

/// Starts `request` in a window of its own: the program is checked as child_command_build
/// checks it and runs with its environment (TMUX and TMUX_PANE removed, so an engine that
/// itself runs inside tmux starts a server of its own); `no_window` opens no terminal. The
/// refusal as a ProgramStartError: those of child_command_build, or `start_failed`
/// "could not start {program}: {reason}" when tmux is missing, fails, or names no process.
std::expected<WindowProgram, ProgramStartError> window_program_start(ChildProgram request, bool no_window,
                                                                     const WindowPlace& place);

}  // namespace tv
