// Throughput of the command looks: looks at every command of the shell corpus over and over
// for about two seconds and reports looks per second.
//
//   command_look_bench [corpus-file] [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/permit/looks/walk.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/test_corpus.h"

int main(int argc, char** argv) {
  const std::string default_corpus = std::string(TV_SOURCE_DIR) + "/engine/permit/shell/testdata/commands.txt";
  const char* corpus_path = argc > 1 ? argv[1] : default_corpus.c_str();
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const std::vector<tv::test::CorpusLine> corpus = tv::test::corpus_read(corpus_path);
  if (corpus.empty()) {
    std::fprintf(stderr, "command_look_bench: no commands in %s\n", corpus_path);
    return 1;
  }
  // A fixed profile folder, so the figure does not depend on who runs it.
  tv::KnownFolderOverride home(std::string(tv::test::kCorpusHome));
  const tv::ShellProject project = tv::test::corpus_project();

  using Clock = std::chrono::steady_clock;
  std::size_t looks = 0;
  std::size_t objected = 0;  // keeps the work from being optimised away
  const auto start = Clock::now();
  auto now = start;
  while (std::chrono::duration<double>(now - start).count() < seconds) {
    for (const tv::test::CorpusLine& e : corpus) {
      const char* tool = e.dialect == tv::ShellDialect::powershell ? "PowerShell" : "Bash";
      objected += tv::look_shell_command(tool, e.text, project).has_value();
    }
    looks += corpus.size();
    now = Clock::now();
  }
  const double elapsed = std::chrono::duration<double>(now - start).count();
  std::printf("%zu commands in the corpus, %zu looks in %.2f s: %.0f looks per second (%.1f us each)\n",
              corpus.size(), looks, elapsed, looks / elapsed, elapsed * 1e6 / looks);
  std::printf("%zu of the corpus's commands only look\n", corpus.size() - objected * corpus.size() / looks);
  return 0;
}
