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

namespace {

// Far more configuration names than any repository has; a longer list is not trusted.
constexpr size_t kConfigNamesMost = size_t{4} << 20;

}  // namespace

std::string git_program_find(std::string_view path_variable) { return path_program_find(path_variable, "git"); }

std::string git_program_of_path() {
  const char* path_env = ::getenv("PATH");
  return git_program_find(path_env ? path_env : "");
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
    const bool replaced =
        std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e == k || e.starts_with(k + "="); });
    if (!replaced) req.env.push_back(k + "=" + v);
  }
  for (const auto& e : env)
    if (e.find('=') != std::string::npos) req.env.push_back(e);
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

std::vector<std::string> git_filter_names(std::string_view config_names) {
  std::vector<std::string> out;
  while (!config_names.empty()) {
    const size_t end = std::min(config_names.find('\0'), config_names.size());
    std::string_view name = config_names.substr(0, end);
    config_names.remove_prefix(std::min(end + 1, config_names.size()));
    // git prints the section in lower case; the subsection (the driver) keeps its case
    // and may itself hold dots, so the key is what follows the last one.
    if (!name.starts_with("filter.")) continue;
    name.remove_prefix(7);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string driver(name.substr(0, dot));
    if (std::find(out.begin(), out.end(), driver) == out.end()) out.push_back(std::move(driver));
  }
  return out;
}

namespace {

// The options before the verb. Hooks point at a path that cannot hold any; the monitor is
// off; no transport may run, so a partial clone cannot fetch (and run a configured ssh).
const std::vector<std::string>& git_safe_options() {
  static const std::vector<std::string> kOptions{"--no-pager",
                                                 "-c", "core.quotepath=false",
                                                 "-c", "core.fsmonitor=false",
                                                 "-c", "core.hooksPath=/dev/null",
                                                 "-c", "core.untrackedCache=false",
                                                 "-c", "protocol.allow=never"};
  return kOptions;
}

// After the verb: diff never runs an external diff or textconv, and neither diff nor status
// asks a submodule for its own status (which would run a git with that submodule's settings).
std::vector<std::string> git_verb_options(std::string_view verb) {
  if (verb == "diff") return {"--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--submodule=short"};
  if (verb == "status") return {"--ignore-submodules=dirty"};
  return {};
}

// A filter driver runs whatever its configuration names, and the driver is named by any
// attributes file, the work tree's own included; no switch of git turns drivers off. So
// every driver the configuration knows is emptied for the run (an empty command is no
// filter), through GIT_CONFIG_COUNT, which takes names git's -c could not (one with "=").
// The caller's own -c settings and any variable that points git elsewhere are dropped.
std::vector<std::string> git_safe_environment(const std::vector<std::string>& filters) {
  std::vector<std::string> env{"GIT_OPTIONAL_LOCKS=0", "GIT_LITERAL_PATHSPECS=1", "GIT_TERMINAL_PROMPT=0", "GIT_ATTR_NOSYSTEM=1",
                               "GIT_CONFIG_PARAMETERS", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR",
                               "GIT_EXTERNAL_DIFF"};
  size_t n = 0;
  for (const auto& driver : filters) {
    for (const auto& [key, value] : {std::pair{"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}}) {
      env.push_back("GIT_CONFIG_KEY_" + std::to_string(n) + "=filter." + driver + "." + key);
      env.push_back("GIT_CONFIG_VALUE_" + std::to_string(n) + "=" + value);
      ++n;
    }
  }
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(n));
  return env;
}

std::vector<std::string> git_argv(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv = git_safe_options();
  argv.insert(argv.end(), {"-C", folder});
  if (args.empty()) return argv;
  argv.push_back(args[0]);
  for (auto& o : git_verb_options(args[0])) argv.push_back(std::move(o));
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return argv;
}

}  // namespace

std::optional<GitOutput> git_read_run(const std::string& git, const std::string& folder,
                                      const std::vector<std::string>& args, size_t limit,
                                      std::chrono::milliseconds wait) {
  static constexpr std::string_view kReadVerbs[] = {"diff", "ls-tree", "rev-list", "rev-parse", "status"};
  if (args.empty() || std::find(std::begin(kReadVerbs), std::end(kReadVerbs), args[0]) == std::end(kReadVerbs)) {
    std::string words;
    for (const auto& a : args) words += (words.empty() ? "" : " ") + a;
    throw std::logic_error("git is only asked to read here: " + words);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Reading the configuration runs nothing of it. A list that cannot be read (or is cut)
  // leaves drivers unknown: then git is not run at all.
  auto names = program_output_capped(git, git_argv(folder, {"config", "-z", "--list", "--name-only"}), "/",
                                     git_safe_environment({}), kConfigNamesMost, wait);
  if (!names || names->cut) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  // git finds the folder through -C; the child itself starts at the root.
  return program_output_capped(git, git_argv(folder, args), "/", git_safe_environment(git_filter_names(names->bytes)), limit,
                               left);
}

}  // namespace tv
