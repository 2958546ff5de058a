// The one runner of git for questions that only read: the first git on PATH, started
// without a shell, with paging, path quoting, file-system monitors, optional locks and
// terminal prompts off, within a time limit and with its output cut at a byte limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

/// How long one git run may take before it is killed.
inline constexpr std::chrono::milliseconds kGitReadWait{20000};

/// The first "git" of a PATH value that is an executable file; empty and relative entries
/// are skipped. Empty when there is none.
std::string git_program_find(std::string_view path_variable);

/// The first git of this process's PATH; empty when there is none.
std::string git_program_of_path();

/// What one git run wrote.
struct GitOutput {
  std::string bytes;
  bool cut = false;  // more than the limit arrived; `bytes` holds the first limit bytes
};

/// Runs `git --no-pager -c core.quotepath=false -c core.fsmonitor=false -C folder ARGS`.
/// Only the verbs diff, ls-tree, rev-list and rev-parse are allowed: anything else is a
/// programming error and throws std::logic_error before git starts. None when git cannot start, exits non-zero or outlives
/// `wait`; the first `limit` bytes and `cut` when more arrived (its exit then plays no part).
std::optional<GitOutput> git_read_run(const std::string& git, const std::string& folder,
                                      const std::vector<std::string>& args, size_t limit,
                                      std::chrono::milliseconds wait = kGitReadWait);

/// Runs `program` (argv[0] "prog") with `args` in `folder`, with this process's environment
/// plus the "NAME=value" entries of `env` (replacing those names); standard error is read
/// and dropped. None when it cannot start, exits non-zero or outlives `wait`; the first
/// `limit` bytes of its output and `cut` when more arrived (it is killed then).
std::optional<GitOutput> program_output_capped(const std::string& program, const std::vector<std::string>& args,
                                               const std::string& folder, const std::vector<std::string>& env, size_t limit,
                                               std::chrono::milliseconds wait);

/// The same runner for any verb, with extra configuration pairs before the verb; for the
/// callers that read a repository's state with a verb outside the four (git status).
std::optional<GitOutput> git_run_capped(const std::string& git, const std::string& folder,
                                        const std::vector<std::string>& args, size_t limit,
                                        std::chrono::milliseconds wait);

}  // namespace tv
