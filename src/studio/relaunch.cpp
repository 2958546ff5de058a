// Engine start and studio relaunch.
#include "src/studio/relaunch.h"

#include <unistd.h>

#include "platform/detached.h"
#include "src/studio/state.h"

namespace tv {

Result<void> engine_process_start(const std::string& program, const std::string& data) {
  return platform::process_start_detached(program, {program, "--engine", "--data", data});
}

std::string program_path_clean(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] >= '0' && path[end - 1] <= '9') --end;
  constexpr std::string_view kOld = ".old";
  if (end >= kOld.size() && std::string_view(path).substr(end - kOld.size(), kOld.size()) == kOld)
    return path.substr(0, end - kOld.size());
  return path;
}

void studio_relaunch(StudioApp& app) {
  auto engine = app.engine();
  if (!engine || app.program.empty()) return;
  std::string program = program_path_clean(app.program);
  std::vector<std::string> argv{program, "--restart-after", std::to_string(::getpid())};
  if (!engine->window_visible->load()) argv.push_back("--hidden");
  if (!platform::process_start_detached(program, argv)) return;
  engine_link_close(*engine->holder);
  if (auto* shell = app.shell()) shell->exit(0);
}

}  // namespace tv
