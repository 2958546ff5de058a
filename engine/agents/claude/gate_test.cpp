#include "engine/agents/claude/gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/permit/rules_file.h"
#include "engine/run/env.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

Json parse(std::string_view text) { return *json_parse_strict(text); }

TEST(ClaudeGate, KindOfARequest) {
  test::TempDir dir;
  const std::string project = dir.path() + "/proj";
  PermitScope scope = permit_scope_new(project, std::nullopt);
  scope.extra_folders.push_back(dir.path() + "/extra");
  struct Case {
    const char* tool;
    std::string input;
    std::string request;
    PermitKind kind;
  };
  const Case cases[] = {
      {"Read", R"({"file_path":")" + project + R"(/a.txt"})", "{}", PermitKind::read_inside},
      {"Read", R"({"file_path":"a.txt"})", "{}", PermitKind::read_inside},
      {"Read", R"({"file_path":"/etc/passwd"})", "{}", PermitKind::read_outside},
      {"Read", R"({"file_path":")" + project + R"(/../../../etc/shadow"})", "{}", PermitKind::read_outside},
      {"Grep", R"({"pattern":"x"})", "{}", PermitKind::read_inside},
      // The program's own word that the working folder was left turns a pathless request out.
      {"Grep", R"({"pattern":"x"})", R"({"blocked_path":"/etc","decision_reason_type":"workingDir"})",
       PermitKind::read_outside},
      {"Write", R"({"file_path":")" + project + R"(/b.txt"})", "{}", PermitKind::edit_inside},
      {"Edit", R"({"file_path":")" + dir.path() + R"(/extra/c.txt"})", "{}", PermitKind::edit_inside},
      {"Edit", R"({"file_path":"/usr/lib/x"})", "{}", PermitKind::edit_outside},
      {"Bash", R"({"command":"ls"})", "{}", PermitKind::command_inside},
      {"Bash", R"({"command":"ls"})", R"({"blocked_path":"/var"})", PermitKind::command_outside},
      // The agent program's own control files count as outside the project.
      {"Write", R"({"file_path":")" + project + R"(/.claude/settings.local.json"})", "{}", PermitKind::edit_outside},
      {"Edit", R"({"file_path":".mcp.json"})", "{}", PermitKind::edit_outside},
      {"Bash", R"({"command":"echo x > .claude/settings.json"})", "{}", PermitKind::command_outside},
      {"Bash", R"({"command":"rm -rf .claude/hooks"})", "{}", PermitKind::delete_outside},
      {"Bash", R"({"command":"rm -rf build"})", "{}", PermitKind::delete_inside},
      {"Bash", R"({"command":"cat .claude/settings.json"})", "{}", PermitKind::command_inside},
      {"Task", "{}", "{}", PermitKind::command_inside},
      {"TodoWrite", "{}", "{}", PermitKind::read_inside},
      {"WebFetch", R"({"url":"https://example.org"})", "{}", PermitKind::web},
      {"mcp__files__list", "{}", "{}", PermitKind::extension},
      {"SomethingNew", "{}", "{}", PermitKind::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permit_request_kind(c.tool, parse(c.input), parse(c.request), scope), c.kind)
        << c.tool << " " << c.input << " " << c.request;
  }
}

TEST(ClaudeGate, ShapeLeavesOutTheDescriptionAndTellsToolsApart) {
  const Json a = parse(R"({"command":"make","description":"build it"})");
  const Json b = parse(R"({"command":"make","description":"build again"})");
  const Json c = parse(R"({"command":"make test"})");
  EXPECT_EQ(request_shape_hash("Bash", a), request_shape_hash("Bash", b));
  EXPECT_NE(request_shape_hash("Bash", a), request_shape_hash("PowerShell", a));
  EXPECT_NE(request_shape_hash("Bash", a), request_shape_hash("Bash", c));
  // The first 16 hexadecimal digits of SHA-256 of "Bash", a zero byte and {"command":"make"}
  // (an agent cannot make two requests meet on purpose, as it could with a 64-bit FNV hash).
  EXPECT_EQ(request_shape_hash("Bash", a),
            "allowed-" + sha256_hex(std::string("Bash") + '\0' + R"({"command":"make"})").substr(0, 16));
  EXPECT_EQ(request_shape_hash("Bash", a).size(), 24u);
}

TEST(ClaudeGate, DecisionOrder) {
  GateFacts base;
  base.kind = PermitKind::command_inside;
  base.mode.mode = PermitMode::safe;
  base.mode.unasked = {PermitKind::read_inside};
  struct Case {
    const char* what;
    std::function<void(GateFacts&)> change;
    GateAnswer answer;
  };
  const Case cases[] = {
      {"nothing decides", [](GateFacts&) {}, GateAnswer::ask},
      {"mode lets the kind through", [](GateFacts& f) { f.mode.unasked.push_back(PermitKind::command_inside); },
       GateAnswer::allow},
      {"a rule refuses even what the mode lets through",
       [](GateFacts& f) {
         f.mode.unasked.push_back(PermitKind::command_inside);
         f.refused_by = "Bash(rm:*)";
       },
       GateAnswer::deny_by_rule},
      {"allowed once before", [](GateFacts& f) { f.allowed_before = true; }, GateAnswer::allow},
      {"harmless command", [](GateFacts& f) { f.shell_unasked = true; }, GateAnswer::allow},
      {"session grant", [](GateFacts& f) { f.granted = true; }, GateAnswer::allow},
  };
  for (const Case& c : cases) {
    GateFacts f = base;
    c.change(f);
    EXPECT_EQ(claude_gate_decide(f), c.answer) << c.what;
  }
}

TEST(ClaudeGate, FactsReadTheRulesTheModeAndEarlierAnswers) {
  test::TempDir dir;
  auto db = *db_open(dir.file("t.db"));
  const std::string project = dir.path();
  PermitScope scope = permit_scope_new(project, std::nullopt);
  ASSERT_TRUE(permit_rule_add(project, "deny", "Bash(rm:*)", true));
  auto run = run_insert(*db, "claude", "s1", "r", project, "stream", "claude");
  ASSERT_TRUE(run);

  const Json rm = parse(R"({"command":"rm -rf build"})");
  GateFacts f = claude_gate_facts(*db, *run, scope, "Bash", rm, Json::object());
  EXPECT_EQ(f.refused_by.value_or(""), "Bash(rm:*)");
  EXPECT_EQ(claude_gate_decide(f), GateAnswer::deny_by_rule);
  const Json body = claude_gate_body("r-9", f, claude_gate_decide(f));
  EXPECT_EQ(body.dump(),
            R"({"request_id":"r-9","group":")" + std::string(permit_kind_text(f.kind)) +
                R"x(","mode":"safe","unasked":false,"similar":null,"refused_by":"Bash(rm:*)","allowed_before":false,"session":null})x");

  // A command the person allowed once in another run of the same session.
  const Json make = parse(R"({"command":"make"})");
  EXPECT_FALSE(claude_gate_facts(*db, *run, scope, "Bash", make, Json::object()).allowed_before);
  auto other = run_insert(*db, "claude", "s1", "r2", project, "stream", "claude");
  ASSERT_TRUE(other);
  ASSERT_TRUE(run_event_add(*db, *other, "allowed_once", request_shape_hash("Bash", make), "{}"));
  GateFacts again = claude_gate_facts(*db, *run, scope, "Bash", make, Json::object());
  EXPECT_TRUE(again.allowed_before);
  EXPECT_EQ(claude_gate_decide(again), GateAnswer::allow);

  // The global mode is safe until the person accepts another; a project's own choice wins.
  EXPECT_EQ(f.mode.mode, PermitMode::safe);
}

TEST(ClaudeGate, AnswersWrittenToTheProgram) {
  EXPECT_EQ(claude_allow_answer(parse(R"({"file_path":"a"})")).dump(),
            R"({"behavior":"allow","updatedInput":{"file_path":"a"}})");
  EXPECT_EQ(claude_deny_by_rule_answer("Bash(rm:*)")["message"],
            "The owner has refused this and everything like it (rule: Bash(rm:*)). Do not try to reach the same "
            "result another way. If the work cannot go on without it, say so to the owner in the owner's language "
            "and stop.");
  EXPECT_EQ(claude_deny_stopping_answer()["message"].get<std::string>().size(), 165u);
}

}  // namespace
}  // namespace tv
