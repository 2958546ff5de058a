// The hook program as Claude Code runs it: a real process, its standard streams, its exit
// code, the event files it leaves and the notice it sends to a running engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "engine/base/json.h"
#include "engine/hook/guard.h"
#include "tests/support/hook_runs.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

std::vector<fs::path> event_files(const std::string& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(data) / "hook-events", ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Json only_event(const std::string& data) {
  auto files = event_files(data);
  EXPECT_EQ(files.size(), 1u);
  if (files.size() != 1) return nullptr;
  return Json::parse(test::read_file(files[0].string()));
}

std::string bash_call(const std::string& folder, const std::string& command, const std::string& tool = "Bash") {
  Json in = {{"session_id", "s-1"}, {"cwd", folder}, {"hook_event_name", "PreToolUse"}, {"tool_name", tool},
             {"tool_input", {{"command", command}}}, {"tool_use_id", "toolu_1"}};
  return in.dump();
}

struct HookProgramTest : ::testing::Test {
  test::TempDir dir;
  std::string data = dir.file("data");
  std::string project = dir.file("project");
  std::string outside = dir.file("outside");
  void SetUp() override {
    fs::create_directories(project);
    fs::create_directories(outside + "/keep");
  }
  test::HookRunOptions no_project() {
    test::HookRunOptions o;
    o.env_remove = {"CLAUDE_PROJECT_DIR"};
    return o;
  }
};

TEST_F(HookProgramTest, GuardRefusesADestructiveCommandWithTheExactDenialAndRecordsIt) {
  auto run = test::hook_run({"--data", data, "Guard"}, bash_call(project, "rm -rf " + outside + "/keep"), no_project());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, guard_denial_text());
  EXPECT_EQ(run.output,
            std::string(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                        R"("permissionDecisionReason":")") + std::string(kGuardRefusal) + "\"}}");
  EXPECT_EQ(kGuardRefusal.size(), 359u);

  auto files = event_files(data);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{15}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json")))
      << name;
  Json record = Json::parse(test::read_file(files[0].string()));
  EXPECT_EQ(name, fmt::format("{:015}-{}.json", record["at_ms"].get<int64_t>(), record["id"].get<std::string>()));
  EXPECT_EQ(record["event"], "PreToolUse");
  EXPECT_EQ(record["guard"], Json({{"stopped", true}}));
  EXPECT_EQ(record["input"]["tool_input"]["command"], "rm -rf " + outside + "/keep");
  EXPECT_TRUE(fs::exists(outside + "/keep"));
}

TEST_F(HookProgramTest, GuardLetsHarmlessAndUncheckedCallsPassSilently) {
  struct Case {
    std::string input;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {bash_call(project, "ls -la"), {}},
      {bash_call(project, "rm -rf build"), {}},  // inside the project only
      {bash_call(project, "rm -rf /", "bash"), {}},
      {bash_call(project, "rm -rf /", "Read"), {}},
      {Json({{"cwd", project}, {"tool_name", "Bash"}, {"tool_input", {{"command", 42}}}}).dump(), {}},
      {bash_call(project, "rm -rf " + outside), {{"CLAUDE_PROJECT_DIR", ""}}},
      {"", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    test::HookRunOptions o = no_project();
    o.env = c.env;
    auto run = test::hook_run({"--data", data, "Guard"}, c.input, o);
    EXPECT_EQ(run.exit_code, 0) << c.input;
    EXPECT_EQ(run.output, "") << c.input;
  }
  for (const auto& f : event_files(data)) {
    Json r = Json::parse(test::read_file(f.string()));
    EXPECT_EQ(r["guard"], Json({{"stopped", false}})) << r.dump();
  }
}

TEST_F(HookProgramTest, GuardChecksPowerShellAndUsesTheProjectVariableOverTheFolder) {
  test::HookRunOptions o;
  o.env = {{"CLAUDE_PROJECT_DIR", project}};
  auto run = test::hook_run({"Guard", "--data", data},
                            bash_call(outside, "Remove-Item -Recurse -Force " + outside + "/keep", "PowerShell"), o);
  EXPECT_EQ(run.output, guard_denial_text());
  EXPECT_EQ(only_event(data)["project_dir"], project);
}

TEST_F(HookProgramTest, GuardRefusesAShellInputCutAtTheSizeLimit) {
  // Past the limit the input is not read, so what the command does cannot be told.
  std::string padding(300000, 'a');
  Json in = {{"session_id", "s"}, {"cwd", project}, {"tool_name", "Bash"},
             {"tool_input", {{"command", "echo " + padding}}}};
  auto run = test::hook_run({"--data", data, "Guard"}, in.dump(), no_project());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, guard_denial_text());
  Json record = only_event(data);
  EXPECT_TRUE(record["input"].is_null());
  EXPECT_EQ(record["raw"].get<std::string>().size(), 4000u);
  EXPECT_GT(record["raw_bytes"].get<int64_t>(), 262144);
}

TEST_F(HookProgramTest, NoDataFolderStillRefusesAndWritesNothing) {
  auto run = test::hook_run({"Guard", "--data"}, bash_call(project, "rm -rf " + outside), no_project());
  EXPECT_EQ(run.output, guard_denial_text());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(event_files(data).empty());
}

TEST_F(HookProgramTest, ModeAndEventNameFollowTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string event;
  } cases[] = {
      {{"--data", data}, R"({"hook_event_name":"Stop"})", "Stop"},
      {{"--data", data}, "", ""},
      {{"--data", data, "helper", "list"}, "", "helper"},
      {{"--verbose", "--data", data, "SessionEnd"}, R"({"hook_event_name":""})", "SessionEnd"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    auto run = test::hook_run(c.args, c.input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(only_event(data)["event"], c.event);
  }
}

TEST_F(HookProgramTest, StdinHeldOpenWithoutAnEngineStillEndsInTime) {
  test::HookRunOptions o;
  o.hold_input = true;
  auto run = test::hook_run({"--data", data, "Stop"}, "{", o);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.took, std::chrono::milliseconds(1500));
  Json record = only_event(data);
  EXPECT_TRUE(record["input"].is_null());
  EXPECT_FALSE(record.contains("raw"));  // input that has not ended counts as absent
}

TEST_F(HookProgramTest, StatusLinePrintsTheFiguresAndPassesThemOnWhenTheyChangeOrAMinutePassed) {
  const std::string first = R"({"rate_limits":{"five_hour":{"used_percentage":41.5},"seven_day":{"used_percentage":12}},"model":{"id":"m1"}})";
  auto run = test::hook_run({"--data", data, "StatusLine"}, first);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "5h 42% \u00B7 7d 12%");
  Json record = only_event(data);
  EXPECT_EQ(record["event"], "StatusLine");
  EXPECT_EQ(record["input"], Json::parse(R"({"rate_limits":{"five_hour":{"used_percentage":41.5},"seven_day":{"used_percentage":12}},"model":"m1"})"));
  Json memory = Json::parse(test::read_file(data + "/statusline-last.json"));
  EXPECT_EQ(memory["at_ms"], record["at_ms"]);

  // The same figures again at once: printed, not passed on.
  run = test::hook_run({"--data", data, "StatusLine"}, first);
  EXPECT_EQ(run.output, "5h 42% \u00B7 7d 12%");
  EXPECT_EQ(event_files(data).size(), 1u);

  // A minute later (the memory says so): passed on again.
  memory["at_ms"] = memory["at_ms"].get<int64_t>() - 61000;
  test::write_file(data + "/statusline-last.json", memory.dump());
  (void)test::hook_run({"--data", data, "StatusLine"}, first);
  EXPECT_EQ(event_files(data).size(), 2u);

  // Changed figures: passed on at once.
  (void)test::hook_run({"--data", data, "StatusLine"}, R"({"rate_limits":{"five_hour":{"used_percentage":43}}})");
  EXPECT_EQ(event_files(data).size(), 3u);

  // No figures: an empty text and nothing written.
  run = test::hook_run({"--data", data, "StatusLine"}, R"({"model":{"id":"m1"}})");
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(event_files(data).size(), 3u);
}

TEST_F(HookProgramTest, AWrittenEventIsToldToTheEngineOfTheDataFolder) {
  fs::create_directories(data);
  test::OneLineEngine engine(data, "tok-1", "{\"ok\":true}\n");
  auto run = test::hook_run({"--data", data, "Stop"}, R"({"session_id":"abc"})");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(engine.line(), R"({"token":"tok-1","role":"hook"})");
}

TEST_F(HookProgramTest, AnEngineThatIsGoneCostsNothing) {
  fs::create_directories(data);
  uint16_t port = 0;
  {
    test::OneLineEngine gone(data, "tok", "");
    port = gone.port();
  }
  ASSERT_NE(port, 0);
  auto run = test::hook_run({"--data", data, "Stop"}, "{}");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(event_files(data).size(), 1u);
}

}  // namespace
}  // namespace tv
