// Wall time of the guard per call, as Claude Code sees it: from the start of a
// tollivane-hook process in the Guard mode to its exit, with a Bash or PowerShell hook input
// on its standard input, for every command of the shell corpus, a few rounds over.
//
//   hook_guard_bench [hook-program] [rounds]
//
// Reports the median and the worst call, how many calls were refused, and for scale the
// median of starting /bin/true the same way (the cost of any process start on this machine).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/permit/shell/test_corpus.h"
#include "platform/process.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : TV_HOOK_PROGRAM;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto corpus = tv::test::corpus_read(std::string(TV_SOURCE_DIR) + "/engine/permit/shell/testdata/commands.txt");
  if (corpus.empty()) {
    std::fprintf(stderr, "hook_guard_bench: the corpus is empty\n");
    return 1;
  }
  const fs::path data = fs::temp_directory_path() / ("hook-guard-bench-" + std::to_string(::getpid()));
  fs::create_directories(data);

  std::vector<std::string> env;
  for (const auto& [name, value] : tv::platform::environment_pairs()) {
    if (name != "CLAUDE_PROJECT_DIR") env.push_back(name + "=" + value);
  }
  env.push_back("CLAUDE_PROJECT_DIR=" + tv::test::corpus_project().project_folder);
  tv::platform::sigpipe_ignore();

  using Clock = std::chrono::steady_clock;
  std::vector<double> millis;
  size_t refused = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& line : corpus) {
      tv::Json input = {{"session_id", "bench"},
                        {"hook_event_name", "PreToolUse"},
                        {"cwd", tv::test::corpus_project().project_folder},
                        {"tool_name", line.dialect == tv::ShellDialect::powershell ? "PowerShell" : "Bash"},
                        {"tool_input", {{"command", line.text}}}};
      tv::platform::SpawnRequest request{program, {program, "--data", data.string(), "Guard"}, fs::current_path().string(), env};
      const auto start = Clock::now();
      auto child = tv::platform::process_spawn(request);
      if (!child) {
        std::fprintf(stderr, "hook_guard_bench: cannot start %s: %s\n", program.c_str(), child.error().text.c_str());
        return 1;
      }
      (void)child->input.write_all(tv::json_dump(input));
      child->input.reset();
      std::string out;
      char buf[4096];
      for (;;) {
        auto n = child->output.read_some(buf, sizeof buf);
        if (!n || *n == 0) break;
        out.append(buf, *n);
      }
      (void)child->watch.wait();
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      refused += !out.empty();
    }
  }
  std::vector<double> baseline;
  for (size_t i = 0; i < corpus.size(); ++i) {
    tv::platform::SpawnRequest request{"/bin/true", {"/bin/true"}, fs::current_path().string(), env};
    const auto start = Clock::now();
    auto child = tv::platform::process_spawn(request);
    if (!child) break;
    child->input.reset();
    (void)child->watch.wait();
    baseline.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(baseline.begin(), baseline.end());
  std::error_code ec;
  fs::remove_all(data, ec);
  std::sort(millis.begin(), millis.end());
  std::printf("%zu guard calls (%zu commands x %d rounds), %zu refused\n", millis.size(), corpus.size(), rounds, refused);
  std::printf("median %.2f ms, worst %.2f ms\n", millis[millis.size() / 2], millis.back());
  if (!baseline.empty()) std::printf("/bin/true started the same way: median %.2f ms\n", baseline[baseline.size() / 2]);
  return 0;
}
