// Throughput of the shell verdict: judges every command of a corpus of real-world command
// texts over and over for about two seconds and reports verdicts per second.
//
//   shell_verdict_bench [corpus-file] [seconds]
//
// The corpus has one command text per line; "#" lines are skipped and a "ps:" prefix reads
// the line in the PowerShell dialect.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/inside.h"

namespace {

struct Entry {
  std::string text;
  tv::ShellDialect dialect;
};

std::vector<Entry> read_corpus(const char* path) {
  std::vector<Entry> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("ps:")) {
      out.push_back({line.substr(line.find_first_not_of(' ', 3)), tv::ShellDialect::powershell});
    } else {
      out.push_back({line, tv::ShellDialect::bash});
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string default_corpus = std::string(TV_SOURCE_DIR) + "/engine/permit/shell/testdata/commands.txt";
  const char* corpus_path = argc > 1 ? argv[1] : default_corpus.c_str();
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const std::vector<Entry> corpus = read_corpus(corpus_path);
  if (corpus.empty()) {
    std::fprintf(stderr, "shell_verdict_bench: no commands in %s\n", corpus_path);
    return 1;
  }

  // A fixed profile folder, so the figure does not depend on who runs it.
  tv::KnownFolderOverride home(std::string("/home/dev"));
  tv::ShellProject project;
  project.project_folder = "/home/dev/project";
  project.temp_folder = "/tmp/project-run";

  using Clock = std::chrono::steady_clock;
  std::size_t verdicts = 0;
  std::size_t flagged = 0;  // keeps the work from being optimised away
  const auto start = Clock::now();
  auto now = start;
  while (std::chrono::duration<double>(now - start).count() < seconds) {
    for (const Entry& e : corpus) {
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
