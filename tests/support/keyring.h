// A private session bus with an unlocked keyring, for tests that use the Secret Service
// for real without touching the person's own keyring.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace tv::test {

/// Starts, once per process, a D-Bus session bus of its own and a gnome-keyring daemon with
/// an unlocked login keyring, both living in a temp home, and points
/// DBUS_SESSION_BUS_ADDRESS at that bus. Both end with the process. Returns the bus address,
/// or why there is none (a program missing, a start that failed): tests skip with that text.
std::expected<std::string, std::string> private_keyring();

/// The full path of a program on PATH (a name with a slash is taken as a path); empty when
/// there is none.
std::string find_program(const std::string& name);

struct ProgramRun {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
};
/// Runs the program (argv[0] looked up on PATH) with `input` on its standard input and the
/// process's environment; gives its exit code and standard output.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input);

}  // namespace tv::test
