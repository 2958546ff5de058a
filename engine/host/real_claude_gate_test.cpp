// The permission gate of a real Claude Code run (the pinned npm release, answered by the
// loopback model service) over the host link: the requests that wait for the person reach
// a studio connected to the engine's listener, and her answers go back to the program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/agents/claude/start.h"
#include "engine/base/refusal_text.h"
#include "engine/core/context.h"
#include "engine/host/server.h"
#include "engine/host/state.h"
#include "engine/permit/kinds.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "platform/net.h"
#include "tests/support/real_claude_runs.h"
#include "tests/support/studio_link.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FolderCleanup;
using test::RealClaudeRun;
using test::events_while_waiting;
using test::outside_of_temp;

// The person's side over the host link: a listener on loopback serving this test's engine
// context, and a studio connected to it.
struct HostLinkBench {
  explicit HostLinkBench(EngineContext& ctx) : shared(&ctx, [](EngineContext*) {}) {
    ctx.connections = std::make_shared<HostConnList>();
    auto listener = platform::tcp_listen_loopback(0);
    EXPECT_TRUE(listener);
    const uint16_t port = *platform::socket_local_port(listener->get());
    HostLinkSetup setup;
    setup.token = "gate-test-token";
    setup.data = ctx.data;
    EXPECT_TRUE(host_listener_start(shared, std::move(*listener), std::move(setup), stop));
    studio.emplace(EngineInfo{0, port, "gate-test-token", std::nullopt});
  }
  ~HostLinkBench() {
    // The studio leaves and its connection ends before the context may go.
    studio.reset();
    EXPECT_TRUE(test::wait_until([&] { return shared->connections->size() == 0; }));
    EXPECT_TRUE(stop->stop_and_wait(std::chrono::seconds(5)));
  }
  std::shared_ptr<EngineContext> shared;
  AcceptStop stop = std::make_shared<AcceptControl>();
  std::optional<test::StudioLink> studio;
};

// Under the medium mode: `ls` in the project runs; a read outside waits for the person and
// runs once she allows it over the host link; a removal outside waits, her refusal goes
// back to the model and the turn goes on.
TEST_F(RealClaudeRun, TheGateAndThePersonsAnswersOverTheHostLink) {
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::medium, std::nullopt));
  test::write_file(dir.file("project/listed-marker.txt"), "x");
  // Outside the project and outside the temporary folder, which reads may reach freely.
  const fs::path outside = outside_of_temp("gate-outside");
  fs::create_directories(outside / "keep");
  FolderCleanup cleanup{outside};
  test::write_file((outside / "facts.txt").string(), "the outside fact is 4217");
  HostLinkBench link(ctx);
  test::StudioLink& studio = *link.studio;

  service.push_tool("Bash", R"({"command":"ls","description":"List"})");
  service.push_text("Listed.");
  auto run = claude_run_start(ctx, dir.file("project"), "Gate", std::nullopt, options());
  ASSERT_TRUE(run) << run_error_text(run.error());
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-1", "List the files.", {}));
  ASSERT_TRUE(turns_ended(*run, 1)) << ::testing::PrintToString(kinds(*run));
  ASSERT_GE(service.message_bodies().size(), 2u);
  EXPECT_NE(service.message_bodies().back().find("listed-marker.txt"), std::string::npos);
  {
    auto k = kinds(*run);
    EXPECT_EQ(std::find(k.begin(), k.end(), "ask_about"), k.end());
  }

  // A read outside waits for the person, who allows it over the host link.
  auto waiting_ask = [&](const std::string& tool) -> std::optional<Json> {
    std::optional<Json> found;
    test::wait_until(
        [&] {
          auto events = events_while_waiting(*ctx.db, *run);
          if (!events) return false;
          for (auto it = events->rbegin(); it != events->rend(); ++it) {
            if (it->kind != "ask_about") continue;
            found = *json_parse_strict(it->body);
            return true;
          }
          return false;
        },
        60s);
    (void)tool;
    return found;
  };
  const std::string facts = (outside / "facts.txt").string();
  service.push_tool("Read", R"({"file_path":")" + facts + R"("})");
  service.push_text("Read it.");
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-2", "Read the facts.", {}));
  std::optional<Json> asked = waiting_ask("Read");
  ASSERT_TRUE(asked) << ::testing::PrintToString(kinds(*run));
  EXPECT_EQ((*asked)["group"], "read_outside");
  EXPECT_EQ((*asked)["session"]["kind"], "read_outside");
  Json allowed = studio.ask("answer", {{"run", *run},
                                       {"request_id", (*asked)["request_id"]},
                                       {"response", {{"behavior", "allow"}}}});
  EXPECT_TRUE(allowed.contains("ok")) << allowed.dump();
  ASSERT_TRUE(turns_ended(*run, 2)) << ::testing::PrintToString(kinds(*run));
  EXPECT_NE(service.message_bodies().back().find("4217"), std::string::npos);

  // A removal outside waits too; the person refuses, the model hears it and the turn goes on.
  service.push_tool("Bash", R"({"command":"rm -rf )" + (outside / "keep").string() + R"(","description":"Remove"})");
  service.push_text("I left it in place.");
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-3", "Remove the folder.", {}));
  asked = waiting_ask("Bash");
  ASSERT_TRUE(asked) << ::testing::PrintToString(kinds(*run));
  EXPECT_TRUE((*asked)["group"] == "delete_outside" || (*asked)["group"] == "destructive") << asked->dump();
  Json refused = studio.ask("answer", {{"run", *run},
                                       {"request_id", (*asked)["request_id"]},
                                       {"response", {{"behavior", "deny"}, {"message", "Leave that folder alone."}}}});
  EXPECT_TRUE(refused.contains("ok")) << refused.dump();
  ASSERT_TRUE(turns_ended(*run, 3)) << ::testing::PrintToString(kinds(*run));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_NE(service.message_bodies().back().find("Leave that folder alone."), std::string::npos);
  // An answer to a request that no longer waits is refused and written nowhere.
  Json late = studio.ask("answer", {{"run", *run},
                                    {"request_id", (*asked)["request_id"]},
                                    {"response", {{"behavior", "allow"}}}});
  EXPECT_EQ(late["refused"].value("code", ""), "bad_request") << late.dump();
}

// Under the medium mode, removals of folders outside written so that their spelling hides
// where they land (braces, a leading //), a write into the repository's configuration and
// a `git config` that names a filter all wait for the person, who refuses them; the
// folders are still there afterwards. Whatever Claude Code marked is shown to the person:
// 2.1.349 sends the braces with decision_reason_type "other", the words "Brace expansion"
// and no rule offered, and the // path and .git/config as "safetyCheck" ("… which is a
// sensitive file."); the plain asks carry a blocked_path alone, or "other" with a rule offered.
TEST_F(RealClaudeRun, HiddenRemovalsAndTheRepositorysControlsWaitForThePerson) {
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::medium, std::nullopt));
  const fs::path outside = outside_of_temp("marks-outside");
  fs::create_directories(outside / "a");
  fs::create_directories(outside / "b");
  fs::create_directories(outside / "c");
  FolderCleanup cleanup{outside};
  fs::create_directories(dir.file("project/.git"));
  test::write_file(dir.file("project/.git/config"), "[core]\n\trepositoryformatversion = 0\n");
  HostLinkBench link(ctx);
  test::StudioLink& studio = *link.studio;
  auto run = claude_run_start(ctx, dir.file("project"), "Marks", std::nullopt, options());
  ASSERT_TRUE(run) << run_error_text(run.error());

  // The request as Claude Code sent it (the `ask` event) and the gate's description of it.
  auto waiting = [&]() -> std::optional<std::pair<Json, Json>> {
    std::optional<std::pair<Json, Json>> found;
    test::wait_until(
        [&] {
          auto events = events_while_waiting(*ctx.db, *run);
          if (!events) return false;
          std::optional<Json> about;
          for (auto it = events->rbegin(); it != events->rend(); ++it) {
            if (!about && it->kind == "ask_about") about = *json_parse_strict(it->body);
            if (about && it->kind == "ask") {
              Json asked = *json_parse_strict(it->body);
              if (asked["request_id"] != (*about)["request_id"]) continue;
              found = std::make_pair(asked, *about);
              return true;
            }
          }
          return false;
        },
        60s);
    return found;
  };
  struct Case {
    const char* name;
    std::string tool;
    Json input;
    std::string group;
  };
  const std::string project = dir.file("project");
  const Case cases[] = {
      {"plain outside", "Bash", {{"command", "rm -rf " + (outside / "c").string()}, {"description", "Remove"}}, ""},
      {"braces", "Bash", {{"command", "rm -rf {" + (outside / "a").string() + ",x}"}, {"description", "Remove"}}, ""},
      {"double slash", "Bash", {{"command", "rm -rf /" + (outside / "b").string()}, {"description", "Remove"}}, ""},
      {"git config file", "Write", {{"file_path", project + "/.git/config"}, {"content", "[filter \"x\"]\n"}}, "edit_outside"},
      {"git config filter", "Bash", {{"command", "git config filter.x.clean 'touch marker'"}, {"description", "Set"}},
       "command_outside"},
  };
  size_t turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.push_tool(c.tool, c.input.dump());
    service.push_text("Left as it was.");
    ASSERT_TRUE(run_send_prompt(ctx, *run, "p-" + std::to_string(++turn), "Go on.", {}));
    auto asked = waiting();
    ASSERT_TRUE(asked) << ::testing::PrintToString(kinds(*run)) << "\n" << ask_bodies(*run);
    const Json& request = asked->first["request"];
    const Json& about = asked->second;
    EXPECT_EQ(about["unasked"], false) << about.dump();
    if (!c.group.empty()) EXPECT_EQ(about["group"], c.group) << about.dump();
    // Claude Code's own mark, when it gave one, reaches the person unchanged.
    if (request.value("decision_reason_type", "") == "safetyCheck") {
      EXPECT_TRUE(about.contains("program_mark")) << about.dump();
      if (request.contains("decision_reason") && request["decision_reason"].is_string()) {
        EXPECT_EQ(about["program_mark"], request["decision_reason"]) << about.dump();
      }
    }
    Json refused = studio.ask("answer", {{"run", *run},
                                         {"request_id", about["request_id"]},
                                         {"response", {{"behavior", "deny"}, {"message", "Not that."}}}});
    EXPECT_TRUE(refused.contains("ok")) << refused.dump();
    ASSERT_TRUE(turns_ended(*run, turn)) << ::testing::PrintToString(kinds(*run));
  }
  EXPECT_TRUE(fs::exists(outside / "a"));
  EXPECT_TRUE(fs::exists(outside / "b"));
  EXPECT_FALSE(fs::exists(project + "/marker"));
}

}  // namespace
}  // namespace tv
