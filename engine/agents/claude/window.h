// The start of a Claude Code session in a console window of its own: the program is
// prepared as for a stream run, recorded, started where the person types to it directly,
// and then only watched by the thread "window-<id>", which learns the session's id from
// the session file Claude Code writes for its process and ends the run when the program
// ends.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/error.h"
#include "engine/run/start.h"

namespace tv {

class Db;
struct EngineContext;
struct ClaudeWindowRun;

/// The arguments after the program path, in their fixed order: "--resume" with the
/// session (or "--name" with the name when there is none), "--model", "--effort", each
/// when not blank, "--permission-mode" always, "--append-system-prompt-file" when a file
/// was written.
std::vector<std::string> claude_window_args(const std::optional<std::string>& resume, const std::string& name,
                                            const Options& options, const std::string& permission_mode,
                                            const std::string& instructions_file);

/// What a test may change of the start: how the watcher thread is started, and the write
/// of the process id. Empty members do the ordinary thing.
struct WindowStartSeams {
  std::function<std::thread(std::function<void()>)> thread_start;
  std::function<Result<void>(Db& db, int64_t run_id, uint32_t pid)> ready_write;
};

/// Starts Claude Code in a window of its own in the folder, for a new session (`resume`
/// absent or blank: the name is the session's) or to continue `resume`; the new run's id
/// or the refusal. The run goes starting, ready (with the process id), window; a program
/// that cannot be started marks it failed (`could_not_start`); a process id that cannot
/// be recorded, or a watcher that cannot be started, ends the program and marks the run
/// failed (`storage`, `could_not_start`).
std::expected<int64_t, RunError> claude_window_run_start(EngineContext& ctx, const std::string& folder,
                                                         const std::string& name,
                                                         const std::optional<std::string>& resume,
                                                         const Options& options, const WindowStartSeams& seams = {});

/// The watch of a window run until its program ends: while the session's id is not known,
/// looks for `sessions/<pid>.json` in the run's Claude Code folder every 300 ms for the
/// first 30 seconds and every second after, and stores its `sessionId` as the run's
/// native id; then marks the run "ended", takes it out of the registry and tells that the
/// run changed.
void window_watch(const std::shared_ptr<EngineContext>& ctx, const std::shared_ptr<ClaudeWindowRun>& run,
                  int64_t run_id, bool session_known);

/// The session id in the text of a session file: its `sessionId` when the text is a JSON
/// object whose member is a text of 1 to 200 characters without control characters;
/// absent otherwise.
std::optional<std::string> window_session_id_read(std::string_view text);

/// Puts claude_window_run_start into the starter slot of Claude Code's window runs.
void claude_window_run_start_install();

}  // namespace tv
