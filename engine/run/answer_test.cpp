#include "engine/run/answer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/permit/kinds.h"
#include "engine/permit/rules_file.h"
#include "engine/run/env.h"
#include "engine/run/gate.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

// A tool request as the drivers of the other programs hand it to the gate.
Json answer_request(std::string_view id, std::string_view tool, const Json& input) {
  return {{"type", "control_request"},
          {"request_id", id},
          {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", input}, {"tool_use_id", "t-1"}}}};
}

struct AnswerBench {
  test::TempDir dir;
  std::string project = dir.path() + "/proj";
  EngineContext ctx;
  std::vector<int64_t> changed;
  int64_t run = 0;
  PermitScope scope;
  AnswerBench() {
    std::filesystem::create_directories(project);
    ctx.db = *db_open(dir.file("t.db"));
    run = *run_insert(*ctx.db, "grok", "sess-g", "r", project, "stream", "grok");
    scope = permit_scope_new(project, std::nullopt);
    EXPECT_TRUE(permit_mode_set(*ctx.db, PermitMode::safe, std::nullopt));
  }
  GateDecision ask(std::string_view id, std::string_view tool, const Json& input) {
    RunHandle handle{*ctx.db, [this](int64_t r) { changed.push_back(r); }, nullptr};
    GateDecision d = permission_request_handle(handle, run, scope, answer_request(id, tool, input), false);
    if (d.kind == GateDecision::Kind::ask_owner) run_mark_waiting_input(handle, run, d.ask);
    return d;
  }
  std::vector<std::string> rules(std::string_view behavior) {
    std::vector<std::string> out;
    auto read = permit_rules_read(project);
    if (!read) return out;
    for (const PermitRule& r : *read) {
      if (r.behavior == behavior) out.push_back(r.rule);
    }
    return out;
  }
};

TEST(PermissionAnswers, AnswerWrittenByAnotherProgramsDriverIsRecorded) {
  AnswerBench b;
  const Json make = {{"command", "make"}};
  ASSERT_EQ(b.ask("g-1", "Bash", make).kind, GateDecision::Kind::ask_owner);
  EXPECT_EQ(run_get(*b.ctx.db, b.run)->value().state, "waiting_input");
  permission_answer_apply(b.ctx, b.run, "g-1", {{"behavior", "allow"}});
  EXPECT_EQ(run_get(*b.ctx.db, b.run)->value().state, "working");
  // The same command is let through from now on; a denial leaves no allowance.
  GateDecision again = b.ask("g-2", "Bash", make);
  EXPECT_EQ(again.kind, GateDecision::Kind::answer_now);
  EXPECT_EQ(again.ask["allowed_before"], true);
  ASSERT_EQ(b.ask("g-3", "Bash", Json{{"command", "make test"}}).kind, GateDecision::Kind::ask_owner);
  permission_answer_apply(b.ctx, b.run, "g-3", {{"behavior", "deny"}, {"message", "no"}});
  EXPECT_EQ(b.ask("g-4", "Bash", Json{{"command", "make test"}}).kind, GateDecision::Kind::ask_owner);
}

TEST(PermissionAnswers, RulesWrittenForAProgramThatTakesNoneWithItsAnswer) {
  AnswerBench b;
  // A refused folder outside: its reads and edits.
  GateDecision folder = b.ask("g-1", "Bash", {{"command", "cat /srv/data/set/file.txt"}});
  ASSERT_EQ(folder.ask["similar"]["kind"], "folder");
  ASSERT_TRUE(permission_rule_add(b.ctx, b.run, b.scope, "g-1", {{"behavior", "deny"}}));
  EXPECT_EQ(b.rules("deny"), (std::vector<std::string>{"Read(//srv/data/set/**)", "Edit(//srv/data/set/**)"}));

  // An allowed command prefix is written by the engine.
  ASSERT_EQ(b.ask("g-2", "Bash", {{"command", "npm test"}}).ask["similar"]["content"], "npm test:*");
  ASSERT_TRUE(permission_rule_add(b.ctx, b.run, b.scope, "g-2", {{"behavior", "allow"}}));
  EXPECT_EQ(b.rules("allow"), (std::vector<std::string>{"Bash(npm test:*)"}));

  struct Refusal {
    const char* what;
    std::string id;
    Json answer;
    std::string reply;
  };
  ASSERT_EQ(b.ask("g-3", "Bash", {{"command", "npm install -g typescript"}}).ask["similar"]["may_allow"], false);
  const Refusal refusals[] = {
      {"no question of that id", "g-9", {{"behavior", "allow"}},
       R"({"code":"not_yet_built","what":"a rule for requests like this one"})"},
      {"a yes the offer does not widen", "g-3", {{"behavior", "allow"}},
       R"({"code":"bad_request","reason":"this request may not become a rule that allows"})"},
      {"an answer that is no object", "g-3", Json("allow"), R"({"code":"bad_request","reason":"the answer is not an object"})"},
  };
  for (const Refusal& r : refusals) {
    auto done = permission_rule_add(b.ctx, b.run, b.scope, r.id, r.answer);
    ASSERT_FALSE(done) << r.what;
    EXPECT_EQ(refused_to_json(done.error()).dump(), r.reply) << r.what;
  }
  EXPECT_EQ(b.rules("allow"), (std::vector<std::string>{"Bash(npm test:*)"}));
}

}  // namespace
}  // namespace tv
