// The one runner of git for questions that only read: the first git on PATH, started
// without a shell, with paging, path quoting, optional locks and terminal prompts off,
// within a time limit and with its output cut at a byte limit. Nothing the repository
// configures runs: no hooks, file-system monitor, filter driver (clean, smudge, process),
// textconv, external diff, submodule status or fetch, whatever its configuration or
// attributes say.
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

/// Runs `git SAFE-OPTIONS -C folder VERB VERB-OPTIONS ARGS...`: no pager, hooks in no
/// folder, no file-system monitor or untracked cache, no transport (a partial clone cannot
/// fetch); after diff no external diff or textconv, and for diff and status no status run
/// inside submodules. Only the verbs diff, ls-tree, rev-list, rev-parse and status are
/// allowed: anything else is a programming error and throws std::logic_error before git
/// starts. The repository's filter drivers are first listed (`git config --list`) and each
/// is emptied for the run. None when git cannot start, exits non-zero, outlives `wait` or
/// its filters cannot be listed; the first `limit` bytes and `cut` when more arrived (its
/// exit then plays no part).
std::optional<GitOutput> git_read_run(const std::string& git, const std::string& folder,
                                      const std::vector<std::string>& args, size_t limit,
                                      std::chrono::milliseconds wait = kGitReadWait);

/// The filter driver names of `git config -z --list --name-only` output (the subsection of
/// every "filter.<name>.<key>").
std::vector<std::string> git_filter_names(std::string_view config_names);

/// Runs `program` (argv[0] "prog") with `args` in `folder`, with this process's environment
/// plus the "NAME=value" entries of `env` (replacing those names; a bare "NAME" removes
/// the name); standard error is read
/// and dropped. None when it cannot start, exits non-zero or outlives `wait`; the first
/// `limit` bytes of its output and `cut` when more arrived (it is killed then).
std::optional<GitOutput> program_output_capped(const std::string& program, const std::vector<std::string>& args,
                                               const std::string& folder, const std::vector<std::string>& env, size_t limit,
                                               std::chrono::milliseconds wait);

}  // namespace tv
