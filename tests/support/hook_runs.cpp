// Running the hook program and standing in for the engine it notifies.
#include "tests/support/hook_runs.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "engine/base/engine_json.h"
#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv::test {

HookRun hook_run(const std::vector<std::string>& args, const std::string& input, const HookRunOptions& options,
                 const std::string& program) {
  platform::SpawnRequest request;
  request.program = program.empty() ? hook_program_path() : program;
  request.argv = {request.program};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.folder = options.folder.empty() ? std::filesystem::current_path().string() : options.folder;
  auto removed = [&](const std::string& name) {
    if (std::find(options.env_remove.begin(), options.env_remove.end(), name) != options.env_remove.end()) return true;
    return std::any_of(options.env.begin(), options.env.end(), [&](const auto& p) { return p.first == name; });
  };
  for (const auto& [name, value] : platform::environment_pairs()) {
    if (!removed(name)) request.env.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : options.env) request.env.push_back(name + "=" + value);

  HookRun run;
  const auto start = std::chrono::steady_clock::now();
  platform::sigpipe_ignore();
  auto spawned = platform::process_spawn(request);
  if (!spawned) return run;
  if (options.split_at && *options.split_at < input.size()) {
    (void)spawned->input.write_all(input.substr(0, *options.split_at));
    // The gap starts once the program has taken the first part, so its reader is running.
    wait_until(
        [&] {
          int waiting = 0;
          return ::ioctl(spawned->input.get(), FIONREAD, &waiting) != 0 || waiting == 0;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(1));
    // The pause is what is being tried: input that stalls midway.
    std::this_thread::sleep_for(options.gap);
    (void)spawned->input.write_all(input.substr(*options.split_at));
  } else {
    (void)spawned->input.write_all(input);
  }
  if (!options.hold_input) spawned->input.reset();
  spawned->error.reset();
  char buf[65536];
  for (;;) {
    auto n = spawned->output.read_some(buf, sizeof buf);
    if (!n || *n == 0) break;
    run.output.append(buf, *n);
  }
  auto exit = spawned->watch.wait();
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (exit.known) run.exit_code = exit.code;
  return run;
}

struct OneLineEngine::State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::string> line;
  bool done = false;
};

OneLineEngine::OneLineEngine(const std::string& data_dir, std::string token, std::string answer, std::optional<uint32_t> pid)
    : state_(std::make_shared<State>()) {
  auto listener = platform::tcp_listen_loopback(0);
  if (!listener) return;
  port_ = platform::socket_local_port(listener->get()).value_or(0);
  if (!pid) {
    stand_in_ = std::make_unique<NamedSleeper>(std::string(kEngineProgramName));
    pid = stand_in_->pid();
  }
  (void)engine_json_write(data_dir, EngineInfo{*pid, port_, token, std::nullopt});
  thread_ = std::thread([state = state_, l = std::move(*listener), answer = std::move(answer)]() mutable {
    auto conn = platform::socket_accept_wait(l.get(), 20000);
    std::string got;
    if (conn && *conn) {
      char buf[4096];
      while (got.find('\n') == std::string::npos) {
        auto n = platform::socket_read((*conn)->get(), buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      if (!answer.empty()) (void)platform::socket_send_all((*conn)->get(), answer);
    }
    std::lock_guard lock(state->mutex);
    if (auto nl = got.find('\n'); nl != std::string::npos) state->line = got.substr(0, nl);
    state->done = true;
    state->arrived.notify_all();
  });
}

OneLineEngine::~OneLineEngine() {
  if (thread_.joinable()) {
    // A listener that got no connection gives up after its own limit; make it go now.
    if (port_) {
      auto poke = platform::tcp_connect_loopback(port_, 500);
      (void)poke;
    }
    thread_.join();
  }
}

std::optional<std::string> OneLineEngine::line(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->arrived.wait_for(lock, limit, [&] { return state_->done; });
  return state_->line;
}

}  // namespace tv::test
