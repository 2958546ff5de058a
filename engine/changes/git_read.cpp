// The read-only git runner. See git_read.h.
#include "engine/changes/git_read.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <stdexcept>

#include "engine/base/files.h"
#include "platform/process.h"

namespace tv {

std::string git_program_find(std::string_view path_variable) { return path_program_find(path_variable, "git"); }

std::string git_program_of_path() {
  const char* path_env = ::getenv("PATH");
  return git_program_find(path_env ? path_env : "");
}

std::optional<GitOutput> git_run_capped(const std::string& git, const std::string& folder,
                                        const std::vector<std::string>& args, size_t limit,
                                        std::chrono::milliseconds wait) {
  std::vector<std::string> argv{"--no-pager", "-c", "core.quotepath=false", "-c", "core.fsmonitor=false", "-C", folder};
  argv.insert(argv.end(), args.begin(), args.end());
  // git finds the folder through -C; the child itself starts at the root.
  return program_output_capped(git, argv, "/", {"GIT_OPTIONAL_LOCKS=0", "GIT_LITERAL_PATHSPECS=1", "GIT_TERMINAL_PROMPT=0"}, limit,
                               wait);
}

std::optional<GitOutput> program_output_capped(const std::string& program, const std::vector<std::string>& args,
                                               const std::string& folder, const std::vector<std::string>& env, size_t limit,
                                               std::chrono::milliseconds wait) {
  platform::SpawnRequest req;
  req.program = program;
  req.folder = folder;
  req.argv = {std::filesystem::path(program).filename().string()};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : platform::environment_pairs()) {
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(k + "="); });
    if (!replaced) req.env.push_back(k + "=" + v);
  }
  req.env.insert(req.env.end(), env.begin(), env.end());
  auto spawned = platform::process_spawn(req);
  if (!spawned) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  spawned->input.reset();
  GitOutput out;
  // Standard error is read and dropped so that a chatty git never blocks on a full pipe.
  bool out_open = true, err_open = true, timed_out = false;
  char buf[65536];
  while (out_open && out.bytes.size() <= limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p[2] = {{spawned->output.get(), POLLIN, 0}, {err_open ? spawned->error.get() : -1, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    if (p[1].revents) {
      ssize_t n = ::read(spawned->error.get(), buf, sizeof buf);
      if (n <= 0 && !(n < 0 && errno == EINTR)) err_open = false;
    }
    if (p[0].revents) {
      const size_t want = std::min(sizeof buf, limit + 1 - out.bytes.size());
      const ssize_t n = ::read(spawned->output.get(), buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out_open = false;  // the end, or a read error: what was read counts
        break;
      }
      out.bytes.append(buf, static_cast<size_t>(n));
    }
  }
  if (timed_out) {
    (void)spawned->job.terminate();
    (void)spawned->watch.wait();
    return std::nullopt;
  }
  if (out.bytes.size() > limit) {
    (void)spawned->job.terminate();
    (void)spawned->watch.wait();
    out.bytes.resize(limit);
    out.cut = true;
    return out;
  }
  spawned->output.reset();
  spawned->error.reset();
  const platform::ProcessExit exit = spawned->watch.wait();
  if (!exit.known || exit.code != 0) return std::nullopt;
  return out;
}

std::optional<GitOutput> git_read_run(const std::string& git, const std::string& folder,
                                      const std::vector<std::string>& args, size_t limit,
                                      std::chrono::milliseconds wait) {
  static constexpr std::string_view kReadVerbs[] = {"diff", "ls-tree", "rev-list", "rev-parse"};
  if (args.empty() || std::find(std::begin(kReadVerbs), std::end(kReadVerbs), args[0]) == std::end(kReadVerbs)) {
    std::string words;
    for (const auto& a : args) words += (words.empty() ? "" : " ") + a;
    throw std::logic_error("git is only asked to read here: " + words);
  }
  return git_run_capped(git, folder, args, limit, wait);
}

}  // namespace tv
