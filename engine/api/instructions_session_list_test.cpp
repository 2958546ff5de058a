#include "engine/instructions/session_list.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/api/dispatch.h"
#include "engine/api/instructions_fixture.h"
#include "engine/base/json.h"
#include "engine/core/context.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class SessionInstructionsTest : public test::InstructionsContext {
 protected:
  void SetUp() override {
    InstructionsContext::SetUp();
    fs::create_directories(dir.file("config"));
    ctx.db->set_claude_dir(dir.file("config"));
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(1, ?1, ?2, 'p', 'x')", proj(),
                       project_path_key(proj())));
    for (auto [id, native, provider] : {std::tuple{"claude:s1", "n1", "claude"}, std::tuple{"claude:other", "n2", "claude"},
                                         std::tuple{"codex:c1", "c1", "codex"}, std::tuple{"grok:g1", "g1", "grok"}})
      ASSERT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, title_native) "
                         "VALUES(?1, ?2, ?3, 1, ?4, ?4, 'Other work')",
                         id, provider, native, dir.file(std::string("logs/") + native + ".jsonl")));
  }
  void loaded(const std::string& native, int64_t at_ms, const std::string& path, const char* type = "Project") {
    static int n = 0;
    Json body{{"input", {{"file_path", path}, {"memory_type", type}, {"load_reason", "session_start"}}}};
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO hook_events(event_id, at_ms, native_id, event, body) VALUES(?1, ?2, ?3, 'InstructionsLoaded', ?4)",
                       "e" + std::to_string(++n), at_ms, native, body.dump()));
  }
  void wrote(const std::string& session, const std::string& path, const std::string& ts) {
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO file_writes(session_id, path, path_key, tool, ts) VALUES(?1, ?2, ?3, 'Edit', ?4)", session, path,
                       project_path_key(path), ts));
  }
  Json list(const std::string& id) {
    auto out = api_dispatch(ctx, "session_instructions", Json{{"id", id}});
    EXPECT_TRUE(out.is_answered()) << (out.is_refused() ? out.refusal.get().dump() : "");
    return out.is_answered() ? Json::parse(out.answer) : Json();
  }
};

std::vector<std::string> paths_of(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& i : answer["items"]) out.push_back(i["path"]);
  return out;
}

TEST_F(SessionInstructionsTest, CandidatesWithoutReportedLoads) {
  const std::string claude_md = proj() + "/CLAUDE.md";
  test::write_file(claude_md, "rules\n");
  test::write_file(dir.file("config/CLAUDE.md"), "user\n");
  fs::create_directories(dir.file("config/rules/sub"));
  test::write_file(dir.file("config/rules/b.md"), "b");
  test::write_file(dir.file("config/rules/sub/a.MD"), "a");
  test::write_file(dir.file("config/rules/.md"), "not a name");
  test::write_file(dir.file("config/rules/notes.txt"), "no");
  test::write_file(proj() + "/CLAUDE.local.md", "local\n");
  fs::create_directories(proj() + "/.claude");
  test::write_file(proj() + "/.claude/settings.json", "{}");
  Json got = list("claude:s1");
  EXPECT_EQ(got["reported"], false);
  EXPECT_EQ(paths_of(got), (std::vector<std::string>{dir.file("config/CLAUDE.md"), dir.file("config/rules/b.md"),
                                                     dir.file("config/rules/sub/a.MD"), claude_md, proj() + "/CLAUDE.local.md",
                                                     proj() + "/.claude/settings.json"}));
  const Json& first = got["items"][3];
  EXPECT_EQ(first["kind"], "project");
  EXPECT_EQ(first["bytes"], 6);
  EXPECT_EQ(first["off"], false);
  EXPECT_EQ(first["can_turn_off"], true);
  EXPECT_EQ(got["items"][5]["can_turn_off"], false);
  EXPECT_EQ(got["items"][5]["kind"], "settings");

  // Turned off and on again through the commands.
  auto off = api_dispatch(ctx, "instruction_set_on", Json{{"path", claude_md}, {"on", false}});
  ASSERT_TRUE(off.is_answered()) << off.refusal.get().dump();
  EXPECT_FALSE(fs::exists(claude_md));
  EXPECT_TRUE(fs::exists(claude_md + ".tollivane-off"));
  got = list("claude:s1");
  EXPECT_EQ(got["items"][3]["off"], true);
  EXPECT_EQ(got["items"][3]["bytes"], 6);
  auto again = api_dispatch(ctx, "instruction_set_on", Json{{"path", claude_md}, {"on", false}});
  EXPECT_EQ(again.refusal.get(), Json("not found: " + claude_md));
  ASSERT_TRUE(api_dispatch(ctx, "instruction_set_on", Json{{"path", claude_md}, {"on", true}}).is_answered());
  EXPECT_EQ(test::read_file(claude_md), "rules\n");
  test::write_file(claude_md + ".tollivane-off", "stale");
  EXPECT_EQ(api_dispatch(ctx, "instruction_set_on", Json{{"path", claude_md}, {"on", false}}).refusal.get(),
            Json("a file of that name is there already: " + claude_md + ".tollivane-off"));
  EXPECT_EQ(api_dispatch(ctx, "instruction_set_on", Json{{"path", proj() + "/.claude/settings.json"}, {"on", false}}).refusal.get(),
            Json("only a file of instructions can be turned off"));
  EXPECT_EQ(api_dispatch(ctx, "instruction_set_on", Json{{"path", proj() + "/README.md"}, {"on", false}}).refusal.get(),
            Json("not a file of instructions: " + proj() + "/README.md"));
}

TEST_F(SessionInstructionsTest, ReportedLoadsAndTheUnseenRule) {
  const std::string claude_md = proj() + "/CLAUDE.md";
  test::write_file(claude_md, "x\n");
  test::write_file(proj() + "/CLAUDE.local.md", "not reported, not listed\n");
  fs::create_directories(proj() + "/.claude");
  test::write_file(proj() + "/.claude/settings.local.json", "{}");
  // 2026-01-01T11:00:00Z, then the same file again later.
  loaded("n1", 1767265200000, claude_md);
  loaded("n1", 1767268800000, claude_md);
  wrote("claude:other", claude_md, "2026-01-01T10:00:00Z");
  {
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO settings(key, value) VALUES(?1, '2026-01-01T09:00:00.000Z')", "instr.seen." + project_path_key(claude_md)));
  }
  Json got = list("claude:s1");
  EXPECT_EQ(got["reported"], true);
  EXPECT_EQ(paths_of(got), (std::vector<std::string>{claude_md, proj() + "/.claude/settings.local.json"}));
  const Json& item = got["items"][0];
  EXPECT_EQ(item["kind"], "project");
  EXPECT_EQ(item["reason"], "session_start");
  EXPECT_EQ(item["loaded_ms"], 1767265200000);
  EXPECT_EQ(item["writer"], (Json{{"session_id", "claude:other"}, {"title", "Other work"}, {"at", "2026-01-01T10:00:00Z"},
                                  {"tool", "Edit"}, {"this_session", false}, {"unseen", true}}));

  // A seen mark written with milliseconds at the same instant as the write: seen, although
  // "2026-01-01T10:00:00Z" sorts after "2026-01-01T10:00:00.000Z" as text.
  {
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("UPDATE settings SET value='2026-01-01T10:00:00.000Z' WHERE key=?1", "instr.seen." + project_path_key(claude_md)));
  }
  EXPECT_EQ(list("claude:s1")["items"][0]["writer"]["unseen"], false);
  {
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("DELETE FROM settings"));
  }
  EXPECT_EQ(list("claude:s1")["items"][0]["writer"]["unseen"], true);
  ASSERT_TRUE(api_dispatch(ctx, "instructions_seen", Json{{"paths", {claude_md, proj() + "/none.md"}}}).is_answered());
  EXPECT_EQ(list("claude:s1")["items"][0]["writer"]["unseen"], false);

  // Loaded before the write: the write came after the load, so it is not unseen.
  {
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("DELETE FROM settings"));
    ASSERT_TRUE(c->run("UPDATE hook_events SET at_ms = 1767259800000"));  // 09:30
  }
  EXPECT_EQ(list("claude:s1")["items"][0]["writer"]["unseen"], false);
  // This session's own write.
  wrote("claude:s1", claude_md, "2026-01-01T12:00:00Z");
  Json own = list("claude:s1")["items"][0]["writer"];
  EXPECT_EQ(own["this_session"], true);
  EXPECT_EQ(own["unseen"], false);

  Json none = list("claude:nothing");
  EXPECT_EQ(none.dump(), R"({"items":[],"reported":false,"studio":[]})");
}

TEST_F(SessionInstructionsTest, CodexLogHeaderAndGrok) {
  fs::create_directories(dir.file("logs"));
  fs::create_directories(proj() + "/sub");
  test::write_file(proj() + "/AGENTS.md", "a");
  test::write_file(proj() + "/AGENTS.override.md", "o");
  auto msg = [](const std::string& text) {
    return Json{{"timestamp", "2026-01-01T11:00:00.000Z"}, {"type", "response_item"},
                {"payload", {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}}}}
               .dump() + "\n";
  };
  std::string log = msg("  # AGENTS.md instructions for " + proj() + "\r\n\n<INSTRUCTIONS>...") + msg("# AGENTS.md instructions for " + proj());
  for (int i = 0; i < 40; ++i) log += "{\"type\":\"event_msg\"}\n";
  log += msg("# AGENTS.md instructions for " + proj() + "/sub");  // past the first 40 lines
  test::write_file(dir.file("logs/c1.jsonl"), log);
  Json got = list("codex:c1");
  EXPECT_EQ(got["reported"], true);
  ASSERT_EQ(got["items"].size(), 1u);
  EXPECT_EQ(got["items"][0]["path"], proj() + "/AGENTS.override.md");
  EXPECT_EQ(got["items"][0]["kind"], "project");
  EXPECT_EQ(got["items"][0]["reason"], "session_start");
  EXPECT_EQ(got["items"][0]["loaded_ms"], 1767265200000);
  EXPECT_EQ(got["items"][0]["can_turn_off"], false);

  test::write_file(proj() + "/CLAUDE.md", "c");
  Json grok = list("grok:g1");
  EXPECT_EQ(grok["reported"], false);
  EXPECT_TRUE(grok["items"].empty());
}

}  // namespace
}  // namespace tv
