// tollivane-hook: the guard and status line that Claude Code starts, the record of its other
// hook events, and the helper verbs that agent sessions use to reach the engine.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/hook_program/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = tv::run_hook_program(args);
  // Threads still blocked on the input are abandoned: the process ends here at once.
  std::fflush(stdout);
  std::_Exit(code);
}
