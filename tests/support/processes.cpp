// Test helpers for processes; see processes.h.
#include "tests/support/processes.h"
#include "tests/support/wait.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tv::test {

char proc_state(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A process that is collected between the signal test and the read of its state has no
// state left to read: it is gone too.
bool alive(uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const char state = proc_state(pid);
  return state != '?' && state != 'Z' && state != 'X';
}

bool gone_within(uint32_t pid, std::chrono::milliseconds limit) {
  return wait_until([pid] { return !alive(pid); }, limit);
}

NamedSleeper::NamedSleeper(const std::string& name) {
  const std::string program = dir_.file(name);
  std::error_code ec;
  std::filesystem::copy_file(std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", program, ec);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all, ec);
  platform::SpawnRequest request;
  request.program = program;
  request.argv = {name, "600"};
  request.folder = dir_.path();
  // A fork elsewhere in the test program may still hold the fresh copy open for writing
  // for a moment ("text file busy"): tried again then.
  wait_until(
      [&] {
        if (auto s = platform::process_spawn(request)) spawned_ = std::move(*s);
        return spawned_.has_value();
      },
      std::chrono::seconds(1), std::chrono::milliseconds(20));
}

}  // namespace tv::test
