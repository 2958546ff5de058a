#include "engine/run/gate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/base/sha256.h"
#include "engine/permit/kinds.h"
#include "engine/permit/request_kinds.h"
#include "engine/permit/rules_file.h"
#include "engine/run/env.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

Json gate_json(std::string_view text) { return *json_parse_strict(text); }

Json envelope(std::string_view id, std::string_view tool, const Json& input, const Json& more = Json::object()) {
  Json request = Json::object();
  request["subtype"] = "can_use_tool";
  request["tool_name"] = tool;
  request["input"] = input;
  for (auto it = more.begin(); it != more.end(); ++it) request[it.key()] = it.value();
  Json e = Json::object();
  e["type"] = "control_request";
  e["request_id"] = id;
  e["request"] = std::move(request);
  return e;
}

std::vector<std::string> event_kinds(Db& db, int64_t run) {
  std::vector<std::string> out;
  auto events = run_events_page_visible(db, run, 0);
  if (!events) return out;
  for (const RunEvent& e : *events) out.push_back(e.kind);
  return out;
}

struct GateSetup {
  test::TempDir dir;
  std::string project = dir.path() + "/proj";
  // Not under the temporary folder, which counts as inside; it need not exist.
  std::string outside = "/var/lib/tollivane-gate-outside";
  std::shared_ptr<Db> db;
  int64_t run = 0;
  PermitScope scope;
  std::vector<int64_t> changed;
  RunHandle handle{*db_ready(), [this](int64_t id) { changed.push_back(id); }, nullptr};

  Db* db_ready() {
    std::filesystem::create_directories(project);
    db = std::move(*db_open(dir.file("t.db")));
    return db.get();
  }
  GateSetup() {
    run = *run_insert(*db, "claude", "sess-1", "r", project, "stream", "claude");
    scope = permit_scope_new(project, std::nullopt);
    EXPECT_TRUE(permit_mode_set(*db, PermitMode::medium, std::nullopt));
  }
};

TEST(PermissionGate, OnlyARequestPutToTheOwnerIsExplained) {
  GateSetup s;
  std::vector<std::pair<std::string, PermitKind>> explained;
  s.handle.explain = [&](int64_t run_id, const Json& request_id, std::string_view tool, const Json&, PermitKind kind,
                         const PermitScope&) {
    EXPECT_EQ(run_id, s.run);
    explained.emplace_back(request_id.get<std::string>() + " " + std::string(tool), kind);
  };
  GateDecision in = permission_request_handle(s.handle, s.run, s.scope,
                                              envelope("r1", "Read", {{"file_path", s.project + "/a.txt"}}), false);
  ASSERT_EQ(in.kind, GateDecision::Kind::answer_now);
  EXPECT_TRUE(explained.empty());
  GateDecision out = permission_request_handle(s.handle, s.run, s.scope,
                                               envelope("r2", "Read", {{"file_path", s.outside + "/b.txt"}}), false);
  ASSERT_EQ(out.kind, GateDecision::Kind::ask_owner);
  ASSERT_EQ(explained.size(), 1u);
  EXPECT_EQ(explained[0].first, "r2 Read");
  EXPECT_EQ(explained[0].second, PermitKind::read_outside);
}

TEST(PermissionGate, ReadInsideIsLetThroughAndReadOutsideOffersTheSessionGrant) {
  GateSetup s;
  GateDecision in = permission_request_handle(s.handle, s.run, s.scope,
                                              envelope("r1", "Read", {{"file_path", s.project + "/a.txt"}}), false);
  ASSERT_EQ(in.kind, GateDecision::Kind::answer_now);
  EXPECT_EQ(in.answer, gate_json(R"({"behavior":"allow"})"));
  EXPECT_EQ(in.ask["group"], "read_inside");
  EXPECT_EQ(in.ask["mode"], "medium");
  EXPECT_EQ(in.ask["unasked"], true);
  EXPECT_EQ(in.ask["similar"]["kind"], "folder_read");
  EXPECT_EQ(event_kinds(*s.db, s.run), std::vector<std::string>{"ask"});

  const Json read_out = envelope("r2", "Read", {{"file_path", s.outside + "/notes.txt"}});
  GateDecision out = permission_request_handle(s.handle, s.run, s.scope, read_out, false);
  ASSERT_EQ(out.kind, GateDecision::Kind::ask_owner);
  EXPECT_EQ(out.ask["group"], "read_outside");
  EXPECT_EQ(out.ask["unasked"], false);
  EXPECT_EQ(out.ask["session"], gate_json(R"({"kind":"read_outside"})"));
  EXPECT_FALSE(out.ask.contains("why_single"));
  run_mark_waiting_input(s.handle, s.run, out.ask);
  EXPECT_EQ(run_get(*s.db, s.run)->value().state, "waiting_input");
  EXPECT_EQ(s.changed, std::vector<int64_t>{s.run});

  // Once the session holds the grant the same read passes by it.
  ASSERT_TRUE(session_grant_add(*s.db, s.run, "read_outside", ""));
  GateDecision again = permission_request_handle(s.handle, s.run, s.scope, read_out, false);
  ASSERT_EQ(again.kind, GateDecision::Kind::answer_now);
  EXPECT_EQ(again.ask["by_session"], "read_outside");
  run_event_auto_answer(s.handle, s.run, again.ask, again.answer);
  const auto events = *run_events_page_visible(*s.db, s.run, 0);
  const Json last = gate_json(events.back().body);
  EXPECT_EQ(events.back().kind, "auto_answer");
  EXPECT_EQ(last["response"], gate_json(R"({"behavior":"allow"})"));
  EXPECT_EQ(last.begin().key(), "request_id");

  // A file that looks like a secret is never covered by the grant.
  GateDecision secret = permission_request_handle(
      s.handle, s.run, s.scope, envelope("r3", "Read", {{"file_path", s.outside + "/.env"}}), false);
  EXPECT_EQ(secret.kind, GateDecision::Kind::ask_owner);
  EXPECT_FALSE(secret.ask.contains("session"));
}

TEST(PermissionGate, TheSessionGrantCoversACommandThatOnlyLooks) {
  GateSetup s;
  ASSERT_TRUE(session_grant_add(*s.db, s.run, "read_outside", ""));
  struct Case {
    std::string command;
    bool unasked;
    const char* why_single;  // "" when none is offered
  } cases[] = {
      {"cat " + s.outside + "/notes.txt", true, ""},
      {"head -n 3 " + s.outside + "/notes.txt | sort", true, ""},
      {"cat " + s.outside + "/.ssh/id_rsa", false, "secret"},
      {"cat " + s.outside + "/a.txt > " + s.outside + "/b.txt", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const GateDecision d = permission_request_handle(
        s.handle, s.run, s.scope, envelope("c" + std::to_string(++n), "Bash", {{"command", c.command}}), false);
    EXPECT_EQ(d.ask["unasked"], c.unasked) << c.command << " " << d.ask.dump();
    EXPECT_EQ(d.ask.value("why_single", ""), c.why_single) << c.command << " " << d.ask.dump();
    // The session grant is offered only for what only looks; a secret gets no rule either.
    EXPECT_EQ(d.ask.contains("session"), c.unasked) << c.command;
    if (std::string(c.why_single) == "secret") {
      EXPECT_TRUE(d.ask["similar"].is_null()) << d.ask.dump();
    }
  }
}

TEST(PermissionGate, DenyRuleStopAndQuestionsForTheOwner) {
  GateSetup s;
  ASSERT_TRUE(permit_rule_add(s.project, "deny", "Bash(rm:*)", true));
  ASSERT_TRUE(permit_rule_add(s.project, "allow", "Bash(rm:*)", true));
  GateDecision rm = permission_request_handle(s.handle, s.run, s.scope,
                                              envelope("r1", "Bash", {{"command", "rm -rf build"}}), false);
  ASSERT_EQ(rm.kind, GateDecision::Kind::answer_now);
  EXPECT_EQ(rm.ask["refused_by"], "Bash(rm:*)");
  EXPECT_EQ(rm.answer["message"],
            "The owner has refused this and everything like it (rule: Bash(rm:*)). Do not try to reach the same "
            "result another way. If the work cannot go on without it, say so to the owner in the owner's language "
            "and stop.");

  // With the stop flag every request is denied with an interrupt, whatever the mode says.
  GateDecision stop = permission_request_handle(s.handle, s.run, s.scope,
                                                envelope("r2", "Read", {{"file_path", s.project + "/a"}}), true);
  ASSERT_EQ(stop.kind, GateDecision::Kind::answer_now);
  EXPECT_EQ(stop.answer["behavior"], "deny");
  EXPECT_EQ(stop.answer["message"], kStopAfterStepMessage);
  EXPECT_EQ(stop.answer["interrupt"], true);

  for (const Json& e : {envelope("q1", "AskUserQuestion", Json::object()),
                        envelope("q2", "Read", Json::object(), {{"requires_user_interaction", true}})}) {
    EXPECT_EQ(permission_request_handle(s.handle, s.run, s.scope, e, false).kind,
              GateDecision::Kind::not_permission);
  }
  EXPECT_EQ(event_kinds(*s.db, s.run), (std::vector<std::string>{"ask", "ask", "ask", "ask"}));
}

TEST(PermissionGate, ShapeKeyLeavesOutTheDescription) {
  const Json a = gate_json(R"({"command":"make","description":"build"})");
  const Json b = gate_json(R"({"command":"make","description":"other words"})");
  EXPECT_EQ(request_shape_hash("Bash", a), request_shape_hash("Bash", b));
  EXPECT_NE(request_shape_hash("Bash", a), request_shape_hash("PowerShell", a));
  EXPECT_EQ(request_shape_hash("Bash", a).size(), std::string("allowed-").size() + 16);

  GateSetup s;
  ASSERT_TRUE(permit_mode_set(*s.db, PermitMode::safe, std::nullopt));
  GateDecision first = permission_request_handle(s.handle, s.run, s.scope, envelope("r1", "Bash", a), false);
  EXPECT_EQ(first.kind, GateDecision::Kind::ask_owner);
  ASSERT_TRUE(run_event_add(*s.db, s.run, "allowed_once", request_shape_hash("Bash", b), "{}"));
  GateDecision later = permission_request_handle(s.handle, s.run, s.scope, envelope("r2", "Bash", a), false);
  EXPECT_EQ(later.kind, GateDecision::Kind::answer_now);
  EXPECT_EQ(later.ask["allowed_before"], true);
}

TEST(PermissionGate, CompoundCommandsByTheirParts) {
  GateSetup s;
  ASSERT_TRUE(permit_mode_set(*s.db, PermitMode::safe, std::nullopt));
  ASSERT_TRUE(permit_rule_add(s.project, "allow", "Bash(make:*)", true));
  ASSERT_TRUE(permit_rule_add(s.project, "allow", "Bash(git status:*)", true));
  GateDecision both = permission_request_handle(
      s.handle, s.run, s.scope, envelope("r1", "Bash", {{"command", "make && git status --short"}}), false);
  ASSERT_EQ(both.kind, GateDecision::Kind::answer_now) << both.ask.dump();
  EXPECT_EQ(both.ask["by_parts"], true);
  EXPECT_FALSE(both.ask.contains("parts"));

  // One part without a rule is listed; a destructive part is never let through by parts.
  GateDecision one = permission_request_handle(
      s.handle, s.run, s.scope, envelope("r2", "Bash", {{"command", "make && npm test"}}), false);
  ASSERT_EQ(one.kind, GateDecision::Kind::ask_owner);
  EXPECT_EQ(one.ask["parts"], gate_json(R"([{"text":"npm test","group":"command_inside"}])"));
  EXPECT_EQ(one.ask["similar"]["content"], "npm test:*");
  GateDecision wipe = permission_request_handle(
      s.handle, s.run, s.scope, envelope("r3", "Bash", {{"command", "make && mkfs.ext4 /dev/sda1"}}), false);
  ASSERT_EQ(wipe.kind, GateDecision::Kind::ask_owner);
  EXPECT_EQ(wipe.ask["group"], "destructive");
  ASSERT_EQ(wipe.ask["parts"].size(), 1u);
  EXPECT_EQ(wipe.ask["parts"][0]["group"], "destructive");
}

TEST(PermissionGate, HelperCommandsAndSingleAnswers) {
  GateSetup s;
  GateDecision helper = permission_request_handle(
      s.handle, s.run, s.scope, envelope("r1", "Bash", {{"command", "tollivane-helper open brief.md"}}), false);
  EXPECT_EQ(helper.ask["helper"], gate_json(R"({"verb":"open","file":"brief.md"})"));
  // A brief that exists is shown with its digest, so that a yes covers exactly that text.
  test::write_file(s.project + "/brief.md", "name: Fix\n\nDo it.");
  GateDecision shown = permission_request_handle(
      s.handle, s.run, s.scope, envelope("r0", "Bash", {{"command", "tollivane-helper open brief.md"}}), false);
  EXPECT_EQ(shown.ask["helper"]["sha"], bytes_sha256_hex("name: Fix\n\nDo it."));
  EXPECT_EQ(shown.ask["helper"]["name"], "Fix");
  for (const char* key : {"session", "by_session", "why_single"}) EXPECT_FALSE(helper.ask.contains(key)) << key;

  struct Case {
    const char* tool;
    Json input;
    std::string why;
  };
  const Case cases[] = {
      {"Bash", {{"command", "touch /var/lib/a/x.txt; head /var/lib/b/y.txt"}}, "several"},
      {"Edit", {{"old_string", "a"}}, "shape"},
      // Where keys are kept only this one request is offered, not its folder.
      {"Read", {{"file_path", s.outside + "/id_rsa"}}, "secret"},
  };
  for (const Case& c : cases) {
    GateDecision d = permission_request_handle(s.handle, s.run, s.scope, envelope("r2", c.tool, c.input), false);
    EXPECT_EQ(c.why.empty() ? Json(nullptr) : Json(c.why), d.ask.contains("why_single") ? d.ask["why_single"] : Json(nullptr)) << d.ask.dump();
    EXPECT_FALSE(d.ask.contains("session")) << d.ask.dump();
  }
}

TEST(PermissionGate, NotesFolderOpensOncePerRun) {
  GateSetup s;
  const std::string config = s.dir.path() + "/claude-config";
  test::ScopedEnv env("CLAUDE_CONFIG_DIR", config);
  std::string name = s.project;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const std::string memory = config + "/projects/" + name + "/memory";
  std::filesystem::create_directories(memory);
  // The temporary folder would let the read through by itself.
  s.scope.temp_folder.reset();
  const Json read = envelope("r1", "Read", {{"file_path", memory + "/MEMORY.md"}});
  EXPECT_EQ(permission_request_handle(s.handle, s.run, s.scope, read, false).ask["group"], "read_outside");

  test::write_file(s.project + "/AGENTS.md", "# Project\n\n## Notes Claude Code keeps about this project\n\n```\n`" +
                                                 memory + "`\n```\n\n## Other\n");
  for (int i = 0; i < 2; ++i) {
    GateDecision d = permission_request_handle(s.handle, s.run, s.scope, read, false);
    ASSERT_EQ(d.kind, GateDecision::Kind::answer_now) << d.ask.dump();
    EXPECT_EQ(d.ask["notes"], Json({{"folder", memory}, {"by", "shared_file"}}));
  }
  const auto kinds = event_kinds(*s.db, s.run);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "studio_added"), 1);

  // The same text under another heading opens nothing.
  test::write_file(s.project + "/AGENTS.md", "# Project\n\n## Other notes\n\n`" + memory + "`\n");
  EXPECT_EQ(permission_request_handle(s.handle, s.run, s.scope, read, false).ask["group"], "read_outside");

  // A session handed on from another program brings its notes along, in a later run too.
  auto later = run_insert(*s.db, "claude", "sess-1", "r2", s.project, "stream", "claude");
  ASSERT_TRUE(later);
  ASSERT_TRUE(run_event_add(*s.db, s.run, "handoff_from", std::nullopt, R"({"provider":"claude"})"));
  EXPECT_EQ(permission_request_handle(s.handle, *later, s.scope, read, false).ask["group"], "read_outside");
  ASSERT_TRUE(run_event_add(*s.db, s.run, "handoff_from", std::nullopt, R"({"provider":"codex"})"));
  GateDecision moved = permission_request_handle(s.handle, *later, s.scope, read, false);
  EXPECT_EQ(moved.ask["group"], "read_inside");
  EXPECT_EQ(moved.ask["notes"]["by"], "moved");
}

}  // namespace
}  // namespace tv
