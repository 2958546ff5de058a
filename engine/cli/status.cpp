// Agent program status: the search and a bounded run of "<program> --version".
#include "engine/cli/status.h"

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/store/settings.h"
#include "platform/process.h"

namespace tv {
namespace {

// More than any version line; the rest is not read.
constexpr size_t kVersionOutputMost = 64 * 1024;

struct VersionRun {
  std::string output;
  bool timed_out = false;
};

// Runs the program with "--version" and reads what it prints until it closes its output or
// the wait ends; the job (and anything it started) is ended when it goes out of scope.
Result<VersionRun> version_run(const std::string& program, std::chrono::milliseconds wait) {
  platform::SpawnRequest request;
  request.program = program;
  request.argv = {program, "--version"};
  request.folder = "/";
  for (const auto& [name, value] : platform::environment_pairs()) request.env.push_back(name + "=" + value);
  auto spawned = platform::process_spawn(request);
  if (!spawned) return std::unexpected(spawned.error());
  spawned->input.reset();
  VersionRun run;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool out_open = true, err_open = true;
  char buffer[4096];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_open ? spawned->output.get() : -1, POLLIN, 0}, {err_open ? spawned->error.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      if (i == 0 && run.output.size() < kVersionOutputMost)
        run.output.append(buffer, std::min<size_t>(static_cast<size_t>(n), kVersionOutputMost - run.output.size()));
    }
  }
  (void)spawned->job.terminate();
  return run;
}

}  // namespace

std::string cli_path_setting(AgentProgram program) {
  return "cli." + std::string(agent_program_name(program)) + ".path";
}

CliStatus cli_status_build(Db& db, AgentProgram program, std::chrono::milliseconds wait) {
  std::optional<std::string> configured;
  if (auto stored = settings_get(db, cli_path_setting(program)); stored && *stored && !text_trim(**stored).empty())
    configured = **stored;
  CliStatus status;
  status.search = agent_cli_find(program, configured);
  if (!status.search.found) return status;
  const std::string& path = *status.search.found;
  auto run = version_run(path, wait);
  if (!run) {
    status.error = run.error().display();
    return status;
  }
  const std::string printed(text_trim(run->output));
  if (run->timed_out && printed.empty()) {
    status.error = path + " printed no version and was ended";
  } else if (printed.empty()) {
    status.error = path + " printed no version";
  } else {
    status.version = utf8_lossy(printed);
  }
  return status;
}

Result<std::string> cli_status_to_json(const CliStatus& status) {
  for (const std::string& p : status.search.looked_in) {
    if (!utf8_valid(p)) return fail("a path is not valid Unicode: ", utf8_lossy(p));
  }
  if (status.search.found && !utf8_valid(*status.search.found))
    return fail("a path is not valid Unicode: ", utf8_lossy(*status.search.found));
  Json out = Json::object();
  Json search = Json::object();
  if (status.search.found) {
    search["found"] = Json{{"path", *status.search.found}, {"source", status.search.found_by}};
  } else {
    search["found"] = nullptr;
  }
  search["looked_in"] = status.search.looked_in;
  out["search"] = std::move(search);
  out["version"] = status.version ? Json(*status.version) : Json(nullptr);
  out["error"] = status.error ? Json(*status.error) : Json(nullptr);
  return out.dump();
}

}  // namespace tv
