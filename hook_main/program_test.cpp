// The hook program as Claude Code runs it: a real process, its standard streams, its exit
// code, the event files it leaves and the notice it sends to a running engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "engine/base/json.h"
#include "engine/hook_program/guard.h"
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
  EXPECT_EQ(record["guard"], Json({{"stopped", true}, {"reason", "destroys"}}));
  EXPECT_EQ(record["input"]["tool_input"]["command"], "rm -rf " + outside + "/keep");
  EXPECT_TRUE(fs::exists(outside + "/keep"));
}

TEST_F(HookProgramTest, GuardLetsHarmlessCallsAndOtherToolsPassSilently) {
  const std::string cases[] = {
      bash_call(project, "ls -la"),
      bash_call(project, "git status && npm test"),
      bash_call(project, "rm -rf build"),  // inside the project only
      bash_call(project, "rm -rf /", "bash"),
      bash_call(project, "rm -rf /", "Read"),
  };
  for (const auto& input : cases) {
    auto run = test::hook_run({"--data", data, "Guard"}, input, no_project());
    EXPECT_EQ(run.exit_code, 0) << input;
    EXPECT_EQ(run.output, "") << input;
  }
  auto files = event_files(data);
  EXPECT_EQ(files.size(), std::size(cases));
  for (const auto& f : files) {
    Json r = Json::parse(test::read_file(f.string()));
    EXPECT_EQ(r["guard"], Json({{"stopped", false}})) << r.dump();
  }
}

// A shell call the guard could not check is refused with the sentence that says why, by the
// main thread or, when the analysis outlasts the hook's time, by the watchdog: exactly one
// denial, exit code 0, within the watchdog's time (with room for a loaded machine).
struct GuardCase {
  std::string name;
  std::string input;
  test::HookRunOptions options;
  std::vector<GuardReason> reasons;  // any one of them
};

void expect_refused(const std::string& data, const GuardCase& c) {
  auto run = test::hook_run({"--data", data, "Guard"}, c.input, c.options);
  EXPECT_EQ(run.exit_code, 0) << c.name;
  EXPECT_LT(run.took, std::chrono::seconds(1)) << c.name;
  bool matched = false;
  for (GuardReason reason : c.reasons) matched = matched || run.output == guard_denial_text(reason);
  EXPECT_TRUE(matched) << c.name << ": " << run.output;
}

TEST_F(HookProgramTest, GuardRefusesShellCallsItCannotCheck) {
  using enum GuardReason;
  const std::string target = outside + "/keep";
  auto pipe_of = [&](int stages) {
    std::string text;
    for (int i = 1; i < stages; ++i) text += "true | ";
    return text + "rm -rf " + target;
  };
  const std::string harmless = bash_call(project, "ls");
  test::HookRunOptions held = no_project();
  held.hold_input = true;
  test::HookRunOptions split = no_project();
  split.split_at = harmless.size() / 2;
  split.gap = std::chrono::milliseconds(120);
  const GuardCase cases[] = {
      // Judged in time it is a removal outside; judged too slowly it is refused as late.
      {"10,000-stage pipe", bash_call(project, pipe_of(10000)), no_project(), {destroys, late}},
      // On a loaded machine the 700 KB may take longer to arrive than the hook may wait: then
      // it has not been read whole, and is refused as such.
      {"100,000-stage pipe", bash_call(project, pipe_of(100000)), no_project(), {cut, late, unread}},
      {"input held open", harmless, held, {unread}},
      {"input split by a 120 ms gap", harmless, split, {unread}},
      {"JSON cut in the middle", harmless.substr(0, harmless.size() / 2), no_project(), {unread}},
      {"no input", "", no_project(), {unread}},
      {"no JSON", "not json", no_project(), {unread}},
      {"no object", "[\"Bash\"]", no_project(), {unread}},
      {"command no text", Json({{"cwd", project}, {"tool_name", "Bash"}, {"tool_input", {{"command", 42}}}}).dump(),
       no_project(), {unread}},
  };
  for (const auto& c : cases) expect_refused(data, c);
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(HookProgramTest, GuardRefusesEvaluatedAndDeeplyNestedRemovals) {
  using enum GuardReason;
  const std::string target = outside + "/keep";
  auto nested = [&](int depth) {
    std::string text = "rm -rf " + target;
    for (int i = 0; i < depth; ++i) text = "echo $(" + text + ")";
    return text;
  };
  const std::string commands[] = {"eval eval rm -rf " + target, nested(100), nested(1000)};
  for (const auto& command : commands) {
    Json record = {{"cwd", project}, {"project_dir", nullptr}, {"input", Json::parse(bash_call(project, command))}};
    EXPECT_EQ(guard_judge(record), destroys) << command.substr(0, 60);
    expect_refused(data, {command.substr(0, 40), bash_call(project, command), no_project(), {destroys, late}});
  }
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(HookProgramTest, GuardRecordsWhyItRefused) {
  struct Case {
    std::string input;
    std::vector<std::pair<std::string, std::string>> env;
    std::string reason;
  } cases[] = {
      {bash_call(project, "rm -rf " + outside), {}, "destroys"},
      // An empty project variable does not leave the command unchecked.
      {bash_call(project, "rm -rf " + outside), {{"CLAUDE_PROJECT_DIR", ""}}, "destroys"},
      {"{\"tool_name\":\"Bash\"", {}, "unread"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    test::HookRunOptions o = no_project();
    o.env = c.env;
    auto run = test::hook_run({"--data", data, "Guard"}, c.input, o);
    EXPECT_EQ(run.output, guard_denial_text(c.reason == "destroys" ? GuardReason::destroys : GuardReason::unread));
    EXPECT_EQ(only_event(data)["guard"], Json({{"stopped", true}, {"reason", c.reason}})) << c.input;
  }
  EXPECT_TRUE(fs::exists(outside + "/keep"));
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
  EXPECT_EQ(run.output, guard_denial_text(GuardReason::cut));
  Json record = only_event(data);
  EXPECT_EQ(record["guard"], Json({{"stopped", true}, {"reason", "cut"}}));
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
  EXPECT_EQ(run.output, "");  // only the guard answers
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
