// The corpus of real-world commands is a golden table: every line's flags and noted paths
// are what both entries of the shell analysis give, the one-shot findings and a check in
// records mode as the permission gate and the hook program run it.
#include <gtest/gtest.h>

#include <set>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/test_corpus.h"
#include "engine/permit/shell/test_verdict.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

// The order in which flags choose a kind, most severe first.
int severity(PermitKind kind) {
  switch (kind) {
    case PermitKind::destructive: return 5;
    case PermitKind::delete_outside: return 4;
    case PermitKind::install: return 3;
    case PermitKind::command_outside: return 2;
    case PermitKind::delete_inside: return 1;
    default: return 0;
  }
}

std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : " | ") + p;
  return out;
}

TEST(ShellCorpus, EveryLineGetsItsVerdict) {
  KnownFolderOverride home(std::string(test::kCorpusHome));
  const ShellProject project = test::corpus_project();
  const std::vector<test::CorpusLine> lines =
      test::corpus_read(test::source_dir() + "/engine/permit/shell/testdata/commands.txt");
  ASSERT_GT(lines.size(), 300u);
  std::set<std::pair<ShellDialect, std::string>> seen;
  for (const test::CorpusLine& line : lines) {
    const std::string where = "line " + std::to_string(line.line) + ": " + line.text;
    ASSERT_FALSE(line.flags.empty()) << where << " has not four fields";
    EXPECT_TRUE(seen.emplace(line.dialect, line.text).second) << where << " twice";

    const ShellVerdict v = shell_command_findings(line.text, project, line.dialect);
    // On a mismatch the line as it would have to read is printed, for review.
    EXPECT_EQ(test::flags_text(v.flags), line.flags) << where << "\n  now: " << test::flags_text(v.flags) << "\t"
                                                     << joined(v.noted_paths);
    EXPECT_EQ(v.noted_paths, line.noted_paths) << where;

    ShellCheck check = shell_check_new(project, line.dialect);
    check.expression_call = line.dialect == ShellDialect::powershell && shell_text_calls_expression(line.text);
    check.command_records.emplace();
    shell_destroy_check(line.text, check);
    EXPECT_EQ(test::flags_text(check.verdict_flags), line.flags) << where << " (records mode)";
    EXPECT_EQ(check.noted_paths, line.noted_paths) << where << " (records mode)";
    // The kinds of the commands add up to the kind of the whole text.
    PermitKind worst = PermitKind::command_inside;
    for (const ShellCommandRecord& r : check.command_records.value()) {
      if (severity(r.kind) > severity(worst)) worst = r.kind;
    }
    if (!check.command_records->empty()) {
      EXPECT_EQ(worst, shell_flags_kind(v.flags)) << where << " (kind of the worst command)";
    }
  }
}

}  // namespace
}  // namespace tv
