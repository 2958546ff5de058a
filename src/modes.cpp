// Modes of `tollivane`. Those whose areas are not built yet say so and exit.
#include "src/modes.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace tv {

namespace {
int not_built(const char* what) {
  std::fprintf(stderr, "tollivane: %s is not available in this build yet\n", what);
  return 1;
}

bool process_alive(pid_t pid) {
  // Denied access means the process exists but belongs to someone else.
  return kill(pid, 0) == 0 || errno == EPERM;
}
}  // namespace

int run_convert_mode(const std::vector<std::string>&) { return not_built("document conversion"); }
int run_render_mode(const std::vector<std::string>&) { return not_built("page rendering"); }
int run_engine_mode(const EngineOptions&) { return not_built("the engine"); }
int run_agent_mode(const AgentWindowOptions&) { return not_built("the agent window"); }
int run_studio() { return not_built("the studio window"); }

void wait_for_pids(const std::vector<std::string>& args) {
  auto list = arg_value(args, "--restart-after");
  if (!list) return;
  std::vector<pid_t> pids;
  size_t start = 0;
  while (start <= list->size()) {
    size_t comma = list->find(',', start);
    std::string piece = list->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty() && piece.size() < 10 &&
        piece.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::stol(piece)));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool any = false;
    for (pid_t p : pids) any = any || (p > 0 && process_alive(p));
    if (!any || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tv
