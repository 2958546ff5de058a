#include "engine/changes/line_diff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(LineDiff, CountsAndHunks) {
  EXPECT_EQ(text_diff_counts("a\nb\nc\n", "a\nB\nc\nd\n"), (std::pair<int64_t, int64_t>{2, 1}));
  EXPECT_EQ(text_diff_counts("a\nb", "a\nb\n"), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(text_diff_counts("same\n", "same\n"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(text_unified_diff("f", std::string("x\n"), std::string("x\n")), "");
  EXPECT_EQ(text_unified_diff("d/f.txt", std::nullopt, std::string("a\nb")),
            "--- /dev/null\n+++ b/d/f.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n");
  EXPECT_EQ(text_unified_diff("f", std::string("a\n"), std::nullopt), "--- a/f\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n");
  // Changes further apart than twice the context make two hunks.
  std::string before, after;
  for (int i = 0; i < 20; ++i) before += std::to_string(i) + "\n";
  after = before;
  after.replace(after.find("2\n"), 2, "two\n");
  after.replace(after.find("17\n"), 3, "seventeen\n");
  const std::string d = text_unified_diff("n", before, after);
  EXPECT_NE(d.find("@@ -1,6 +1,6 @@\n 0\n 1\n-2\n+two\n 3\n 4\n 5\n"), std::string::npos) << d;
  EXPECT_NE(d.find("@@ -15,6 +15,6 @@\n"), std::string::npos) << d;
}

TEST(LineDiff, FallsBackToWholeReplacementPastTheTimeLimit) {
  std::vector<std::string_view> a{"1\n", "2\n", "3\n"}, b{"3\n", "2\n", "1\n"};
  auto steps = line_diff(a, b, std::chrono::milliseconds(-1));
  int del = 0, add = 0;
  for (const auto& s : steps) (s.kind == DiffLine::Kind::del ? del : s.kind == DiffLine::Kind::add ? add : del) += 1;
  EXPECT_EQ(del, 3);
  EXPECT_EQ(add, 3);
  EXPECT_EQ(line_diff(a, b, std::chrono::milliseconds(1000)).size(), 5u);  // minimal: keeps one line
}

// GNU patch applies each answered diff to the text before and gives the text after.
TEST(LineDiff, GnuPatchAppliesTheDiff) {
  test::TempDir dir;
  std::mt19937 rng(31);
  const char* words[] = {"alpha\n", "beta\n", "gamma\n", "\n", "delta\r\n", "eps"};
  auto random_text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += words[rng() % 5];
    if (rng() % 3 == 0) s += words[5];  // no line end at the end
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::optional<std::string> before = random_text(static_cast<int>(rng() % 30));
    std::optional<std::string> after = random_text(static_cast<int>(rng() % 30));
    if (round == 0) before.reset();
    if (round == 1) after.reset();
    const std::string diff = text_unified_diff("f.txt", before, after);
    const std::string file = dir.file("f.txt");
    std::filesystem::remove(file);
    if (before) test::write_file(file, *before);
    test::write_file(dir.file("d.patch"), diff);
    const std::string cmd = "cd '" + dir.path() + "' && patch -s -p1 -E --binary -i d.patch >/dev/null 2>&1";
    if (!diff.empty()) {
      ASSERT_EQ(std::system(cmd.c_str()), 0) << diff;
    }
    if (after) {
      EXPECT_EQ(test::read_file(file), *after) << "round " << round << "\n" << diff;
    } else {
      EXPECT_FALSE(std::filesystem::exists(file)) << diff;
    }
  }
}

}  // namespace
}  // namespace tv
