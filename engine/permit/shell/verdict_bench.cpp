// Throughput of the shell verdict: judges every command of a corpus of real-world command
// texts over and over for about two seconds and reports verdicts per second. Then the time
// of one verdict on long commands of 1, 10 and 100 KB of each shape of test_scaling.h (a
// pipe, an && list, lines, substitutions, a here-document, braces, a long word), best of
// five, which must grow linearly with the length. These are processor times, which a loaded
// machine disturbs less than wall times.
//
//   shell_verdict_bench [corpus-file] [seconds]
//
// The corpus is the golden table of testdata/commands.txt (test_corpus.h); only its commands
// and dialects are read here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/test_corpus.h"
#include "engine/permit/shell/test_scaling.h"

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

  std::printf("\none verdict on a long command, processor time, best of five (ms):\n%-14s %10s %10s %10s\n", "shape", "1 KB",
              "10 KB", "100 KB");
  for (const tv::test::ScalingShape& shape : tv::test::scaling_shapes()) {
    std::printf("%-14s", shape.name.c_str());
    for (std::size_t bytes : {1'000u, 10'000u, 100'000u}) {
      const std::string text = shape.make(bytes);
      double best = 1e9;
      for (int round = 0; round < 5; ++round) {
        const std::clock_t begin = std::clock();
        const tv::ShellVerdict v = tv::shell_command_findings(text, project, tv::ShellDialect::bash);
        best = std::min(best, 1000.0 * static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC);
        flagged += v.flags.deletes_outside;
      }
      std::printf(" %10.2f", best);
    }
    std::printf("\n");
  }
  std::printf("checksum %zu\n", flagged);
  return 0;
}
