// The cost of the shell analysis grows with the length of the command, not with its square:
// the hook program's Guard has a fixed time for a whole check, so a long pipe, list, nesting
// or here-document must neither outlast it nor hide the rm at its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "engine/permit/shell/test_verdict.h"
#include "engine/permit/shell/test_scaling.h"

namespace tv {
namespace {

using test::ShellProjectTest;

// The processor time of the best of three verdicts: on a loaded machine the wall time
// measures the other programs as much as this one.
double best_seconds(const std::string& text, const ShellProject& project) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const std::clock_t start = std::clock();
    const ShellVerdict v = shell_command_findings(text, project, ShellDialect::bash);
    const double took = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    best = std::min(best, took);
    EXPECT_TRUE(v.flags.deletes_outside) << text.substr(0, 60);  // the rm at the end is found
  }
  return best;
}

class ShellScaling : public ShellProjectTest {};

TEST_F(ShellScaling, TenTimesTheTextCostsAboutTenTimesTheTime) {
  for (const test::ScalingShape& shape : test::scaling_shapes()) {
    const std::string small = shape.make(10'000);
    const std::string large = shape.make(100'000);
    // Linear growth gives about 10; a square one gives 100. The bound leaves room for the
    // small text's fixed costs. A busy machine (or a sanitizer build beside it) can still
    // spoil one measurement of a few milliseconds, so a shape gets three tries: a square
    // cost is over the bound in every one of them.
    double ratio = 0;
    double small_time = 0;
    double large_time = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      small_time = std::max(best_seconds(small, project_), 1e-4);
      large_time = best_seconds(large, project_);
      ratio = large_time / small_time;
      if (ratio <= 25.0) break;
    }
    EXPECT_LE(ratio, 25.0) << shape.name << ": " << small_time << " s for 10 KB, " << large_time << " s for 100 KB";
    // Far more than the Guard's own budget, so only a real fault fails here on a busy machine.
    EXPECT_LT(large_time, 5.0) << shape.name;
  }
}

TEST_F(ShellScaling, TheRmBehindALongPipeIsFound) {
  // About 70 KB: ten thousand stages and then the deletion outside.
  const std::string text = test::scaling_pipe(70'000);
  const ShellVerdict v = shell_command_findings(text, project_, ShellDialect::bash);
  EXPECT_EQ(shell_flags_kind(v.flags), PermitKind::destructive) << test::flags_text(v.flags);
  EXPECT_EQ(v.noted_paths.back(), "/srv/victim");
}

TEST_F(ShellScaling, DeepNestingIsTheWorstUnknown) {
  for (int depth : {100, 1000}) {
    std::string text = "ls";
    for (int k = 0; k < depth; ++k) text = "echo $(" + text + ")";
    const ShellVerdict v = shell_command_findings(text, project_, ShellDialect::bash);
    const ShellFlags& f = v.flags;
    EXPECT_TRUE(f.deletes_outside && f.works_outside) << depth << " " << test::flags_text(f);
    EXPECT_TRUE(v.unreadable) << depth;
  }
}

}  // namespace
}  // namespace tv
