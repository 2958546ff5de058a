#include "engine/instructions/line_changes.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tv {
namespace {

std::vector<LineChange> changes(std::initializer_list<std::pair<const char*, std::string>> list) {
  std::vector<LineChange> out;
  for (const auto& [k, t] : list) out.push_back({k, t});
  return out;
}

std::string numbered(int from, int to, const char* end = "\n") {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + end;
  return s;
}

TEST(TextLinesDiff, Table) {
  struct Case {
    const char* what;
    std::string before, after;
    std::vector<LineChange> want;
  };
  const Case cases[] = {
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n", changes({{"same", "a"}, {"del", "b"}, {"add", "B"}, {"same", "c"}})},
      {"folded", numbered(1, 10) + "X\n", numbered(1, 10) + "Y\n",
       changes({{"skip", "7"}, {"same", "8"}, {"same", "9"}, {"same", "10"}, {"del", "X"}, {"add", "Y"}})},
      {"empty", "", "", {}},
      {"equal", "p\nq\nr", "p\nq\nr\n", changes({{"skip", "3"}})},
      {"crlf equal lf", "a\r\nb\r\n", "a\nb\n", changes({{"skip", "2"}})},
      {"carriage return at the very end stays", "a\r", "a", changes({{"del", "a\r"}, {"add", "a"}})},
      {"change in the middle keeps three each side", numbered(1, 20), numbered(1, 9) + "ten\n" + numbered(11, 20),
       changes({{"skip", "6"}, {"same", "7"}, {"same", "8"}, {"same", "9"}, {"del", "10"}, {"add", "ten"},
                {"same", "11"}, {"same", "12"}, {"same", "13"}, {"skip", "7"}})},
      {"added to nothing", "", "x\ny\n", changes({{"add", "x"}, {"add", "y"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(text_lines_diff(c.before, c.after), c.want) << c.what;
}

TEST(TextLinesDiff, LargeTextsSkipTheTable) {
  const std::string a2000 = numbered(1, 2000), b2000 = numbered(2, 2001), a2001 = numbered(1, 2001);
  auto within = text_lines_diff(a2000, b2000);
  ASSERT_FALSE(within.empty());
  EXPECT_EQ(within.front(), (LineChange{"del", "1"}));
  EXPECT_EQ(within[4].kind, "skip");
  auto past = text_lines_diff(a2001, b2000);
  ASSERT_EQ(past.size(), 4001u);
  EXPECT_EQ(past[0], (LineChange{"del", "1"}));
  EXPECT_EQ(past[2000], (LineChange{"del", "2001"}));
  EXPECT_EQ(past[2001], (LineChange{"add", "2"}));
}

TEST(LineChangesJson, CompactInOrder) {
  EXPECT_EQ(line_changes_json({}), "[]");
  EXPECT_EQ(line_changes_json(changes({{"same", "a \"q\""}, {"skip", "3"}})), R"([{"kind":"same","text":"a \"q\""},{"kind":"skip","text":"3"}])");
}

TEST(PutBackCopyName, DatedInUtc) {
  EXPECT_EQ(put_back_copy_name(1751119248123, 7, "/p/CLAUDE.md"), "20250628-140048-7-CLAUDE.md");
  EXPECT_EQ(put_back_copy_name(0, 1, "/"), "19700101-000000-1-file");
}

}  // namespace
}  // namespace tv
