// Starting and stopping real engine processes for tests.
#include "tests/support/engine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace tv::test {

namespace {

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<EngineProcess> EngineProcess::start(const std::string& data, const std::vector<std::string>& extra,
                                                    const std::string& stderr_file) {
  std::vector<std::string> args{program_path(), "--engine", "--data", data};
  args.insert(args.end(), extra.begin(), extra.end());
  auto env = child_environment();
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << args[0] << ": " << std::strerror(rc);
  if (rc != 0) return nullptr;
  return std::unique_ptr<EngineProcess>(new EngineProcess(pid, data));
}

EngineProcess::~EngineProcess() {
  if (running()) kill_hard();
}

bool EngineProcess::running() {
  if (exit_code_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  exit_code_ = (r == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return false;
}

std::optional<EngineInfo> EngineProcess::wait_ready(std::chrono::milliseconds limit) {
  std::optional<EngineInfo> ready;
  // An engine that ended will never be ready: the wait ends there too.
  wait_until(
      [&] {
        auto info = engine_json_read(data_);
        if (info && info->pid == static_cast<uint32_t>(pid_)) ready = info;
        return ready || !running();
      },
      limit, std::chrono::milliseconds(20));
  return ready;
}

std::optional<int> EngineProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!wait_until([&] { return !running(); }, limit, std::chrono::milliseconds(20))) return std::nullopt;
  return exit_code_;
}

std::optional<int> EngineProcess::stop(std::chrono::milliseconds limit) {
  if (running()) ::kill(pid_, SIGTERM);
  return wait_exit(limit);
}

void EngineProcess::kill_hard() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  exit_code_ = -1;
}

}  // namespace tv::test
