// Who owns a project folder and its .git folder compared with the user the system runs as
// (git refuses a repository that belongs to someone else), and taking the folder and all
// inside it over for that user on a background thread whose progress the page polls. The
// commands "project_owner" and "project_make_mine" of the setup handler.
//
// Lock order: the job registry's lock is a leaf; the notifier and the file system are
// never called under it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/api/operations.h"
#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {


/// What the worker calls; a test swaps them to make entries fail or threads not start.
struct OwnerTools {
  /// Makes one entry the running user's; the error holds the reason.
  std::function<Result<void>(const std::string& path)> take;
  /// Starts the worker on a thread of its own; false when the thread cannot start (with
  /// the system's words in `why`).
  std::function<bool(std::function<void()> work, std::string& why)> start;
};
/// The system's own: lchown, and a counted detached thread "tollivane-owner".
OwnerTools owner_tools_default();

/// The status object: can, me, folder, repository, mine, work.
Json project_owner_status(std::string_view path);

/// Starts taking the folder over: {"begun": true}, or {"begun": false} while a job for it
/// works; the error text when the path is no folder or the thread cannot start.
std::expected<Json, std::string> project_make_mine(std::string_view path, std::function<void()> notifier,
                                                   const OwnerTools& tools = owner_tools_default());

/// The worker: walks the folder without following links and takes over every entry that is
/// not the running user's, counting and keeping the first 20 reasons; then calls the notifier.
void owner_take_worker(const std::string& path, const std::string& key, const std::function<void()>& notifier,
                       const OwnerTools& tools);

/// The records of the setup commands: "project_owner" and "project_make_mine".
std::span<const Operation> api_setup_operations();

}  // namespace tv
