// Throughput of the shell verdict: judges every command of a corpus of real-world command
// texts over and over for about two seconds and reports verdicts per second.
//
//   shell_verdict_bench [corpus-file] [seconds]
//
// The corpus is the golden table of testdata/commands.txt (test_corpus.h); only its commands
// and dialects are read here.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/test_corpus.h"

int main(int argc, char** argv) {
  const std::string default_corpus = std::string(TV_SOURCE_DIR) + "/engine/permit/shell/testdata/commands.txt";
  const char* corpus_path = argc > 1 ? argv[1] : default_corpus.c_str();
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const std::vector<tv::test::CorpusLine> corpus = tv::test::corpus_read(corpus_path);
  if (corpus.empty()) {
    std::fprintf(stderr, "shell_verdict_bench: no commands in %s\n", corpus_path);
    return 1;
  }

  // A fixed profile folder, so the figure does not depend on who runs it.
  tv::KnownFolderOverride home(std::string(tv::test::kCorpusHome));
  const tv::ShellProject project = tv::test::corpus_project();

  using Clock = std::chrono::steady_clock;
  std::size_t verdicts = 0;
  std::size_t flagged = 0;  // keeps the work from being optimised away
  const auto start = Clock::now();
  auto now = start;
  while (std::chrono::duration<double>(now - start).count() < seconds) {
    for (const tv::test::CorpusLine& e : corpus) {
      const tv::ShellVerdict v = tv::shell_command_findings(e.text, project, e.dialect);
      flagged += v.flags.works_outside + v.noted_paths.size();
    }
    verdicts += corpus.size();
    now = Clock::now();
  }
  const double elapsed = std::chrono::duration<double>(now - start).count();
  std::printf("%zu commands in the corpus, %zu verdicts in %.2f s: %.0f verdicts per second (%.1f us each)\n",
              corpus.size(), verdicts, elapsed, verdicts / elapsed, elapsed * 1e6 / verdicts);
  std::printf("checksum %zu\n", flagged);
  return 0;
}
