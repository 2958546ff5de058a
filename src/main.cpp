// The entry of `tollivane`: reads the command line once and hands the process to one mode.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/modes/command_line.h"
#include "platform/process_alive.h"
#include "src/modes.h"

int main(int argc, char** argv) {
  // A peer that goes away must show up as a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  tv::EntryPlan plan = tv::entry_plan(args, tv::platform::own_program_path());
  switch (plan.mode) {
    case tv::EntryMode::Convert:
      return tv::run_convert_mode(args);
    case tv::EntryMode::Render:
      return tv::run_render_mode(args);
    case tv::EntryMode::BuildStamp:
      return tv::build_stamp_write(plan.build_stamp_path) ? 0 : 1;
    default:
      break;
  }
  tv::wait_for_pids(args);
  switch (plan.mode) {
    case tv::EntryMode::EngineNoData:
      return 2;
    case tv::EntryMode::Engine:
      return tv::run_engine_mode(plan.engine);
    case tv::EntryMode::AgentWindow:
      return tv::run_agent_mode(plan.agent);
    default:
      return tv::run_studio(args);
  }
}
