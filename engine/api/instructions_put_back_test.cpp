#include "engine/instructions/line_changes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/api/dispatch.h"
#include "engine/core/context.h"
#include "engine/instructions/context_fixture.h"
#include "engine/sessions/instr_changes.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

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

class PutBack : public test::InstructionsContext {
 protected:
  int64_t record(const std::string& path, InstrBefore before, const std::string& tool_use_id) {
    auto c = ctx.db->lock();
    auto r = instr_change_record(*c, {path, "n1", "Write", tool_use_id, "2026-01-01T10:00:00.000Z", before});
    EXPECT_TRUE(r && *r);
    return c->last_insert_rowid();
  }
  ApiOutcome put_back(int64_t id) { return api_dispatch(ctx, "instr_change_put_back", Json{{"id", id}}); }
  std::string refusal_code(const ApiOutcome& out) { return out.is_refused() ? out.refusal.get().value("code", "") : "answered"; }
  std::string state(int64_t id) {
    auto c = ctx.db->lock();
    auto st = c->query("SELECT state FROM instr_changes WHERE id=?1", id);
    if (!st || !st->step().value_or(false)) return "";
    return st->text(0);
  }
  size_t copies() {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir.file("data/put-back"), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

TEST_F(PutBack, RestoresKeepsADatedCopyAndRefusesTheSecondTime) {
  const std::string f = dir.file("proj/CLAUDE.md");
  test::write_file(f, "after\n");
  const int64_t id = record(f, {InstrBefore::Kind::text, "before\n"}, "t1");
  auto lines = api_dispatch(ctx, "instr_change_lines", Json{{"id", id}});
  ASSERT_TRUE(lines.is_answered());
  EXPECT_EQ(lines.answer, R"([{"kind":"del","text":"before"},{"kind":"add","text":"after"}])");
  EXPECT_EQ(api_dispatch(ctx, "instr_change_lines", Json{{"id", 999}}).answer, "[]");

  auto out = put_back(id);
  ASSERT_TRUE(out.is_answered()) << out.refusal.get().dump();
  EXPECT_EQ(out.answer, "null");
  EXPECT_EQ(test::read_file(f), "before\n");
  EXPECT_FALSE(fs::exists(f + ".tollivane-put-back"));
  ASSERT_EQ(copies(), 1u);
  for (const auto& e : fs::directory_iterator(dir.file("data/put-back"))) {
    EXPECT_TRUE(e.path().filename().string().ends_with("-" + std::to_string(id) + "-CLAUDE.md")) << e.path();
    EXPECT_EQ(test::read_file(e.path().string()), "after\n");
  }
  EXPECT_EQ(state(id), "put_back");
  EXPECT_EQ(refusal_code(put_back(id)), "changed_since");
  EXPECT_EQ(refusal_code(put_back(12345)), "unknown");
}

TEST_F(PutBack, CreatedFileMovesAwayAndUnknownBeforeIsRefused) {
  const std::string created = dir.file("proj/AGENTS.md");
  test::write_file(created, "new\n");
  const int64_t id = record(created, {InstrBefore::Kind::absent, ""}, "t2");
  ASSERT_TRUE(put_back(id).is_answered());
  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(copies(), 1u);
  EXPECT_EQ(state(id), "put_back");

  const std::string unknown = dir.file("proj/CLAUDE.local.md");
  test::write_file(unknown, "u\n");
  const int64_t uid = record(unknown, {}, "t3");
  EXPECT_EQ(refusal_code(put_back(uid)), "before_unknown");
  auto lines = api_dispatch(ctx, "instr_change_lines", Json{{"id", uid}});
  EXPECT_EQ(lines.answer, R"([{"kind":"add","text":"u"}])");
}

TEST_F(PutBack, AFileTheChangeDeletedIsWrittenBack) {
  const std::string f = dir.file("proj/CLAUDE.md");
  // The change deleted the file: its after state is missing, and it is still missing.
  const int64_t id = record(f, {InstrBefore::Kind::text, "keep me\n"}, "t4");
  auto out = put_back(id);
  ASSERT_TRUE(out.is_answered()) << out.refusal.get().dump();
  EXPECT_EQ(test::read_file(f), "keep me\n");
  EXPECT_EQ(copies(), 0u);
  EXPECT_EQ(state(id), "put_back");
  EXPECT_EQ(refusal_code(put_back(id)), "changed_since");
}

TEST_F(PutBack, AChangeMadeSinceIsRefusedAndLeftAlone) {
  const std::string f = dir.file("proj/CLAUDE.md");
  test::write_file(f, "after\n");
  const int64_t id = record(f, {InstrBefore::Kind::text, "before\n"}, "t5");
  test::write_file(f, "edited by hand\n");
  EXPECT_EQ(refusal_code(put_back(id)), "changed_since");
  EXPECT_EQ(test::read_file(f), "edited by hand\n");
  EXPECT_EQ(state(id), "new");
}

}  // namespace
}  // namespace tv
