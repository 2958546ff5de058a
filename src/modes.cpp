// Modes of `tollivane`. Those whose areas are not built yet say so and exit.
#include "src/modes.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/base/files.h"
#include "engine/host/start.h"
#include "engine/store/vault.h"
#include "platform/detached.h"
#include "platform/engine_desk.h"
#include "platform/open_files.h"
#include "platform/process_alive.h"
#include "platform/stop_signal.h"
#include "platform/vault.h"
#include "src/studio/config.h"
#include "src/studio/probe.h"

namespace tv {

namespace {
int not_built(const char* what) {
  std::fprintf(stderr, "tollivane: %s is not available in this build yet\n", what);
  return 1;
}


// Where a request to end the process meets the engine's stop flag: the request may come
// before the host state exists, so it is remembered and applied when the state arrives.
struct StopBridge {
  std::mutex lock;
  bool requested = false;
  std::shared_ptr<HostState> host;

  void request() {
    std::lock_guard g(lock);
    requested = true;
    if (host) host->stop = true;
  }
  void attach(const std::shared_ptr<HostState>& h) {
    std::lock_guard g(lock);
    host = h;
    if (requested) host->stop = true;
  }
};

}  // namespace

int run_convert_mode(const std::vector<std::string>&) { return not_built("document conversion"); }
int run_render_mode(const std::vector<std::string>&) { return not_built("page rendering"); }
int run_engine_mode(const EngineOptions& options) {
  // Everything the engine makes (database, tokens, traces) is for this user alone, and a
  // busy link needs more descriptors than the default soft limit.
  ::umask(077);
  platform::open_files_limit_raise();
  std::optional<std::string> program = platform::own_program_path();
  // The probe mode keeps secrets in memory and the engine to this computer.
  bool probe = probe_mode_on();
  EngineStart start;
  start.data = options.data;
  start.hook_program = hook_program_beside(program.value_or(""));
  if (!options.agent) {
    start.program_path = program;
    start.desk = platform::engine_desk_new(kStudioName);
  }
  start.listen = options.listen;
  start.agent = options.agent;
  start.local_only = options.local || (probe && !options.agent);
  start.or_any = options.or_any;
  start.announce_with_listen = options.listen.has_value() && !options.local;
  start.serves_computers = !options.agent;
  start.listen_on_demand = !options.agent;

  if (probe) {
    start.secrets = memory_secrets();
    if (!options.agent) start.line_secrets = memory_secrets();
  } else {
    vault_use(platform::vault_open_default(options.data));
    start.secrets = vault_secrets_new();
  }

  auto bridge = std::make_shared<StopBridge>();
  start.host_ready = [bridge](const std::shared_ptr<HostState>& host) { bridge->attach(host); };
  // Without the watch a stop request would end the process at once, leaving engine.json
  // behind; the engine still runs, and the next engine sees the file as stale.
  (void)platform::stop_signal_watch([bridge] { bridge->request(); });

  auto ended = host_start(std::move(start));
  if (!ended) {
    // Standard error first: the error file may be the very thing that cannot be written.
    std::string sentence = ended.error().display();
    std::fprintf(stderr, "tollivane: the engine did not start: %s\n", sentence.c_str());
    if (auto written = file_write_atomic(options.data + "/engine-error.txt", sentence, 0600); !written)
      std::fprintf(stderr, "tollivane: %s\n", written.error().display().c_str());
    return 1;
  }
  return 0;
}
int run_agent_mode(const AgentWindowOptions&) { return not_built("the agent window"); }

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
    for (pid_t p : pids) any = any || (p > 0 && platform::process_alive(static_cast<uint32_t>(p)));
    if (!any || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tv
