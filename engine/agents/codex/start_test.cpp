// The first stage of a Codex run: the way it runs, the `started_with` event, and the
// refusals that leave nothing behind.
#include "engine/agents/codex/start.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_codex.h"

namespace tv {
namespace {

class CodexStart : public test::FakeCodexRuns {
 protected:
  void SetUp() override { runs_set_up(""); }
  int64_t run_count() {
    auto c = ctx.db->lock();
    auto st = c->query("SELECT count(*) FROM runs");
    return st && st->step().value_or(false) ? st->int64(0) : -1;
  }
};

// Run options with the given model, effort and speed; empty ones are left unset.
Options options_of(const std::string& model, const std::string& effort, const std::string& speed) {
  Options o;
  if (!model.empty()) o.model = model;
  if (!effort.empty()) o.effort = effort;
  if (!speed.empty()) o.speed = speed;
  return o;
}

TEST_F(CodexStart, WayAndStartedWith) {
  struct Case {
    const char* way;
    Options options;
    const char* mode;
    const char* started_with;  // empty: none written
  } cases[] = {
      {" exec ", Options{}, "exec", ""},
      {"Exec", options_of("", "", "fast"), "server", R"({"model":null,"effort":null,"speed":"priority"})"},
      {"", options_of(" gpt-5.5 ", " ", ""), "server", R"({"model":"gpt-5.5","effort":null,"speed":null})"},
      {"exec", options_of("", "", "a.b"), "exec", R"({"model":null,"effort":null,"speed":null})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_set(*ctx.db, "cli.codex.way", c.way));
    const int64_t id = start(c.options);
    ASSERT_NE(id, 0) << c.way;
    auto row = run_get(*ctx.db, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->mode, c.mode) << c.way;
    EXPECT_EQ((*row)->state, "ready");
    EXPECT_EQ((*row)->pid, 0);
    EXPECT_EQ((*row)->provider, "codex");
    EXPECT_EQ(live(id)->exec, std::string_view(c.mode) == "exec");
    const auto started = events(id, "started_with");
    if (std::string_view(c.started_with).empty()) {
      EXPECT_TRUE(started.empty()) << c.way;
    } else {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].second, c.started_with);
    }
  }
}

TEST_F(CodexStart, RefusalsLeaveNothing) {
  test::write_file(dir.file("a-file"), "x");
  auto file = codex_run_start(ctx, dir.file("a-file"), "S", std::nullopt, Options{});
  ASSERT_FALSE(file);
  EXPECT_EQ(run_error_text(file.error()), "folder not found: " + dir.file("a-file"));
  {
    std::lock_guard g(ctx.runs->launch_lock);
    ctx.runs->launch.programs[1].reset();
  }
  test::ScopedEnv path("PATH", dir.file("empty-bin"));
  test::ScopedEnv setting_home("HOME", dir.file("no-home"));
  ASSERT_TRUE(settings_set(*ctx.db, "cli.codex.path", dir.file("nowhere/codex")));
  auto missing = codex_run_start(ctx, project, "S", std::nullopt, Options{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(run_error_text(missing.error()).starts_with("Codex was not found.")) << run_error_text(missing.error());
  EXPECT_EQ(run_count(), 0);
  EXPECT_TRUE(codex_run_ids_of(*ctx.runs).empty());
}

}  // namespace
}  // namespace tv
