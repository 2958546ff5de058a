#include "engine/instructions/line_changes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/api/dispatch.h"
#include "engine/api/instructions_fixture.h"
#include "engine/core/context.h"
#include "engine/sessions/instr_changes.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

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
