// tollivane-hook: the guard and status line that Claude Code starts, and the helper verbs
// that agent sessions use to reach the engine. The modes arrive with the hook program's work.
#include <cstdio>

int main() {
  std::fprintf(stderr, "tollivane-hook: no mode is available in this build yet\n");
  return 1;
}
