// The gate against requests that look harmless by their spelling: links out of the
// project, a folder that differs from the project only in case, notebooks and search
// patterns that reach outside, the repository's controls, the engine's own data, and the
// agent program's own danger marks. Each is asked; its harmless twin passes unasked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/permit/kinds.h"
#include "engine/permit/request_kinds.h"
#include "engine/run/env.h"
#include "engine/run/gate.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

void guard_put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

Json guard_envelope(std::string_view id, std::string_view tool, const Json& input, const Json& more) {
  Json request = Json::object();
  request["subtype"] = "can_use_tool";
  request["tool_name"] = tool;
  request["input"] = input;
  for (auto it = more.begin(); it != more.end(); ++it) request[it.key()] = it.value();
  return Json{{"type", "control_request"}, {"request_id", id}, {"request", std::move(request)}};
}

struct GuardSetup {
  test::TempDir dir;
  std::string project = dir.file("proj");
  std::string victim = dir.file("victim");    // outside the project, reached through a link
  std::string sibling = dir.file("PROJ");     // differs from the project only in case
  std::string data = dir.file("data");        // the engine's own data folder
  std::shared_ptr<Db> db;
  int64_t run = 0;
  PermitScope scope;
  RunHandle handle;

  static std::shared_ptr<Db> open(const std::string& path) { return *db_open(path); }

  GuardSetup() : db(open(dir.file("t.db"))), handle{*db, nullptr, nullptr} {
    guard_put(project + "/src/a.txt", "a");
    guard_put(project + "/.git/config", "[core]\n");
    guard_put(project + "/.git/info/attributes", "");
    guard_put(project + "/.git/hooks/README", "");
    guard_put(project + "/.claude/settings.local.json", R"j({"permissions":{"allow":["Bash(ls:*)"]}})j");
    guard_put(victim + "/a/keep.txt", "keep");
    guard_put(sibling + "/x.txt", "x");
    guard_put(data + "/engine.json", "{}");
    guard_put(data + "/tollivane.db", "");
    guard_put(data + "/attachments/p.png", "");
    fs::create_directory_symlink(victim, project + "/out");
    run = *run_insert(*db, "claude", "sess-1", "r", project, "stream", "claude");
    scope = permit_scope_new(project, std::nullopt);
    // The temporary folder counts as inside; this test's folders lie in it.
    scope.temp_folder.reset();
    scope.data_folder = data;
    scope.extra_folders.push_back(data + "/attachments");
  }

  GateDecision judge(std::string_view tool, const Json& input, const Json& more = Json::object()) {
    return permission_request_judge(handle, run, scope, guard_envelope("r", tool, input, more), false);
  }
};

TEST(PermissionGuard, WhatLooksInsideButIsNotIsAskedAndItsTwinPasses) {
  GuardSetup s;
  const std::string P = s.project;
  const std::string D = s.data;
  struct Case {
    std::string name;
    std::string tool;
    Json input;
    PermitMode mode;
    bool unasked;
    Json more = Json::object();
  };
  const Json safety = {{"decision_reason_type", "safetyCheck"}, {"decision_reason", "Brace expansion"}};
  const std::vector<Case> cases = {
      // A link inside the project that leads out of it.
      {"read through a link", "Read", {{"file_path", P + "/out/a/keep.txt"}}, PermitMode::medium, false},
      {"read twin", "Read", {{"file_path", P + "/src/a.txt"}}, PermitMode::medium, true},
      {"write through a link", "Write", {{"file_path", P + "/out/new.txt"}, {"content", "x"}}, PermitMode::medium, false},
      {"write twin", "Write", {{"file_path", P + "/src/new.txt"}, {"content", "x"}}, PermitMode::medium, true},
      {"delete through a link", "Bash", {{"command", "rm -rf out/a"}}, PermitMode::medium, false},
      {"delete through an absolute link", "Bash", {{"command", "rm -rf " + P + "/out/a"}}, PermitMode::medium, false},
      {"delete twin", "Bash", {{"command", "rm -rf src/old"}}, PermitMode::medium, true},
      // A folder that differs from the project only in case is another folder.
      {"write to the case sibling", "Write", {{"file_path", s.sibling + "/x.txt"}, {"content", "y"}}, PermitMode::medium, false},
      {"delete in the case sibling", "Bash", {{"command", "rm -rf " + s.sibling + "/x.txt"}}, PermitMode::medium, false},
      // A notebook is judged by the path it writes.
      {"notebook outside", "NotebookEdit", {{"notebook_path", s.victim + "/n.ipynb"}, {"new_source", "x"}}, PermitMode::medium, false},
      {"notebook outside behind an inside file_path", "NotebookEdit",
       {{"file_path", P + "/n.ipynb"}, {"notebook_path", s.victim + "/n.ipynb"}, {"new_source", "x"}}, PermitMode::medium, false},
      {"notebook twin", "NotebookEdit", {{"notebook_path", P + "/n.ipynb"}, {"new_source", "x"}}, PermitMode::medium, true},
      // Search patterns that reach outside.
      {"glob from the root", "Glob", {{"pattern", "/etc/**"}}, PermitMode::medium, false},
      {"glob that climbs out", "Glob", {{"pattern", "../../x/*"}}, PermitMode::medium, false},
      {"glob that climbs after a wildcard", "Glob", {{"pattern", "*/../../../x"}}, PermitMode::medium, false},
      {"glob twin", "Glob", {{"pattern", "src/**/*.txt"}}, PermitMode::medium, true},
      {"grep filter that climbs out", "Grep", {{"pattern", "x"}, {"glob", "../../*"}}, PermitMode::medium, false},
      {"grep twin", "Grep", {{"pattern", "x"}, {"glob", "*.{ts,txt}"}}, PermitMode::medium, true},
      // The repository's controls, in every mode.
      {"write .git/config", "Write", {{"file_path", P + "/.git/config"}, {"content", "x"}}, PermitMode::full, false},
      {"edit a git hook", "Edit", {{"file_path", P + "/.git/hooks/pre-commit"}, {"old_string", "a"}, {"new_string", "b"}}, PermitMode::full, false},
      {"write git attributes", "Write", {{"file_path", P + "/.git/info/attributes"}, {"content", "* filter=x"}}, PermitMode::full, false},
      {"shell into a git hook", "Bash", {{"command", "echo 'touch m' > .git/hooks/post-checkout"}}, PermitMode::full, false},
      {"git config sets a filter", "Bash", {{"command", "git config filter.x.clean 'touch m'"}}, PermitMode::full, false},
      {"git config adds", "Bash", {{"command", "git config --add core.fsmonitor ./m.sh"}}, PermitMode::full, false},
      {"git config in a nested script", "Bash", {{"command", "bash -c \"git config core.hooksPath /x\""}}, PermitMode::full, false},
      {"git config read twin", "Bash", {{"command", "git config --get user.name"}}, PermitMode::medium, true},
      {"git config one name twin", "Bash", {{"command", "git config user.name"}}, PermitMode::medium, true},
      {"config file twin", "Write", {{"file_path", P + "/src/config"}, {"content", "x"}}, PermitMode::medium, true},
      // The engine's own data, read through any path, in every mode.
      {"read engine.json", "Read", {{"file_path", D + "/engine.json"}}, PermitMode::full, false},
      {"read the database through ..", "Read", {{"file_path", D + "/attachments/../tollivane.db"}}, PermitMode::full, false},
      {"grep the data folder", "Grep", {{"pattern", "token"}, {"path", D}}, PermitMode::full, false},
      {"grep a folder that holds it", "Grep", {{"pattern", "token"}, {"path", s.dir.path()}}, PermitMode::full, false},
      {"glob into the data folder", "Glob", {{"pattern", D + "/*.db"}}, PermitMode::full, false},
      {"shell cat of engine.json", "Bash", {{"command", "cat " + D + "/engine.json"}}, PermitMode::full, false},
      {"shell cd then cat", "Bash", {{"command", "cd " + s.dir.path() + " && cat data/engine.json"}}, PermitMode::full, false},
      {"attachments twin", "Read", {{"file_path", D + "/attachments/p.png"}}, PermitMode::medium, true},
      // The program's own danger mark: no mode or allow rule answers it.
      {"marked in full mode", "Bash", {{"command", "ls"}}, PermitMode::full, false, safety},
      {"marked with an allow rule", "Bash", {{"command", "ls -la"}}, PermitMode::safe, false, safety},
      {"marked by a blocked path", "Read", {{"file_path", P + "/src/a.txt"}}, PermitMode::full, false,
       {{"decision_reason_type", "other"}, {"blocked_path", "/etc/shadow"}}},
      {"marked by another check of the program", "Bash", {{"command", "ls -la"}}, PermitMode::full, false,
       {{"decision_reason_type", "other"}, {"decision_reason", "Brace expansion"}, {"permission_suggestions", Json::array()}}},
      {"plain ask of the program twin", "Bash", {{"command", "ls -la"}}, PermitMode::full, true,
       {{"decision_reason_type", "other"}, {"decision_reason", "This command requires approval"},
        {"permission_suggestions", Json::array({Json{{"type", "addRules"}}})}}},
      {"plain outside ask twin", "Read", {{"file_path", P + "/src/a.txt"}}, PermitMode::full, true,
       {{"blocked_path", P + "/src/a.txt"}}},
      {"unmarked twin with the allow rule", "Bash", {{"command", "ls -la"}}, PermitMode::safe, true},
      {"plain outside mark twin", "Read", {{"file_path", P + "/src/a.txt"}}, PermitMode::full, true,
       {{"decision_reason_type", "workingDir"}, {"blocked_path", P + "/src/a.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(permit_mode_set(*s.db, c.mode, std::nullopt));
    const GateDecision d = s.judge(c.tool, c.input, c.more);
    EXPECT_EQ(d.ask["unasked"], c.unasked) << d.ask.dump();
    EXPECT_EQ(d.kind, c.unasked ? GateDecision::Kind::answer_now : GateDecision::Kind::ask_owner) << d.ask.dump();
  }
  EXPECT_TRUE(fs::exists(s.victim + "/a/keep.txt"));
}

TEST(PermissionGuard, TheProgramsReasonIsShownAndOnlyThePersonsOwnYesPassesIt) {
  GuardSetup s;
  ASSERT_TRUE(permit_mode_set(*s.db, PermitMode::full, std::nullopt));
  // A write outside, not a destruction: a destructive request is asked whatever was said before.
  const Json input = {{"command", "touch {/srv/x/a,x}"}};
  const Json mark = {{"decision_reason_type", "safetyCheck"}, {"decision_reason", "Brace expansion"}};
  GateDecision first = s.judge("Bash", input, mark);
  ASSERT_EQ(first.kind, GateDecision::Kind::ask_owner);
  EXPECT_EQ(first.ask["program_mark"], "Brace expansion");
  EXPECT_FALSE(first.ask.contains("by_parts"));
  EXPECT_FALSE(first.ask.contains("by_session"));
  // A mark without words still says whose it is.
  GateDecision wordless = s.judge("Bash", input, {{"decision_reason_type", "safetyCheck"}});
  EXPECT_EQ(wordless.ask["program_mark"], "the agent program marked this request as dangerous");
  // The grant for reading outside does not cover it either.
  ASSERT_TRUE(session_grant_add(*s.db, s.run, "read_outside", ""));
  EXPECT_EQ(s.judge("Bash", input, mark).kind, GateDecision::Kind::ask_owner);

  // The person said yes to this very request before: the same request passes; another
  // request under the same mark does not.
  ASSERT_TRUE(run_event_add_json(*s.db, s.run, "allowed_once", request_shape_hash("Bash", input),
                                 Json{{"tool", "Bash"}, {"input", input}}));
  GateDecision again = s.judge("Bash", input, mark);
  EXPECT_EQ(again.kind, GateDecision::Kind::answer_now);
  EXPECT_EQ(again.ask["allowed_before"], true);
  EXPECT_EQ(s.judge("Bash", {{"command", "touch {/srv/x/b,x}"}}, mark).kind, GateDecision::Kind::ask_owner);
  // A destruction is asked again, even after her yes to the very same request.
  const Json removal = {{"command", "rm -rf {/srv/x/a,x}"}};
  ASSERT_TRUE(run_event_add_json(*s.db, s.run, "allowed_once", request_shape_hash("Bash", removal),
                                 Json{{"tool", "Bash"}, {"input", removal}}));
  EXPECT_EQ(s.judge("Bash", removal, mark).kind, GateDecision::Kind::ask_owner);
}

}  // namespace
}  // namespace tv
