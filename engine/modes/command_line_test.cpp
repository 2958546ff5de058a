#include "engine/modes/command_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "engine/base/clock.h"
#include "engine/base/json.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

std::vector<std::string> argv_of(std::initializer_list<const char*> rest) {
  std::vector<std::string> v{"/opt/tollivane/tollivane"};
  for (const char* s : rest) v.emplace_back(s);
  return v;
}

TEST(EntryPlan, SwitchOrder) {
  struct Case {
    std::initializer_list<const char*> args;
    EntryMode mode;
  } cases[] = {
      {{"--convert", "a.pdf", "--engine", "--data", "d"}, EntryMode::Convert},
      {{"--render", "x", "--convert", "y"}, EntryMode::Convert},
      {{"--render", "x", "--engine"}, EntryMode::Render},
      {{"--build-stamp", "out.json", "--engine"}, EntryMode::BuildStamp},
      {{"--engine", "--build-stamp"}, EntryMode::EngineNoData},
      {{"--engine", "--data"}, EntryMode::EngineNoData},
      {{"--engine", "--data", "d"}, EntryMode::Engine},
      {{"--agent", "--engine", "--data", "d"}, EntryMode::Engine},
      {{"--agent"}, EntryMode::AgentWindow},
      {{"--Engine", "--data", "d"}, EntryMode::Studio},
      {{"--data=x", "--engine"}, EntryMode::EngineNoData},
      {{}, EntryMode::Studio},
  };
  for (const auto& c : cases) {
    auto plan = entry_plan(argv_of(c.args), "/opt/tollivane/tollivane");
    EXPECT_EQ(plan.mode, c.mode) << ::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end()));
  }
}

TEST(EntryPlan, EngineOptions) {
  auto plan = entry_plan(argv_of({"--data", "d", "--data", "e", "--engine", "--agent", "--or-any"}), std::nullopt);
  ASSERT_EQ(plan.mode, EntryMode::Engine);
  EXPECT_EQ(plan.engine.data, "d");
  EXPECT_TRUE(plan.engine.agent);
  EXPECT_TRUE(plan.engine.or_any);
  EXPECT_FALSE(plan.engine.local);
  EXPECT_FALSE(plan.engine.listen);
  EXPECT_TRUE(entry_plan(argv_of({"--engine", "--data", "d", "--local"}), std::nullopt).engine.local);

  // The value after --data is taken whatever it looks like.
  plan = entry_plan(argv_of({"--engine", "--data", "--listen"}), std::nullopt);
  EXPECT_EQ(plan.engine.data, "--listen");
}

TEST(EntryPlan, ListenPort) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  } cases[] = {{"8080", 8080}, {"+8080", 8080}, {"0", 0},      {"65535", 65535},
               {"70000", {}},  {"-1", {}},      {"", {}},      {"80a", {}},
               {"+", {}},      {"++1", {}},     {"000080", 80}};
  for (const auto& c : cases) EXPECT_EQ(listen_port_parse(c.text), c.port) << c.text;
}

TEST(EntryPlan, AgentName) {
  EXPECT_TRUE(runs_under_agent_name("/x/Tollivane-Agent.exe"));
  EXPECT_TRUE(runs_under_agent_name("/x/tollivane-agent"));
  EXPECT_FALSE(runs_under_agent_name("/x/tollivane-agent.old.exe"));
  EXPECT_FALSE(runs_under_agent_name("/x/tollivane"));
  auto plan = entry_plan(argv_of({"--data", "d", "--hidden"}), "/x/TOLLIVANE-AGENT");
  ASSERT_EQ(plan.mode, EntryMode::AgentWindow);
  EXPECT_EQ(plan.agent.data, "d");
  EXPECT_TRUE(plan.agent.hidden);
}

int run_program(const std::vector<std::string>& args) {
  std::string cmd = "'" + test::program_path() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(EntryProgram, BuildStampAndExitCodes) {
  test::TempDir dir;
  std::string out = dir.file("stamp.json");
  EXPECT_EQ(run_program({"--build-stamp", out, "--engine"}), 0);
  std::string text = test::read_file(out);
  EXPECT_EQ(text, json_dump(build_info_json()));
  EXPECT_EQ(text.rfind("{\"version\":\"0.1.0\",\"number\":", 0), 0u) << text;
  EXPECT_NE(text.find(",\"system\":\"linux\",\"release\":"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(run_program({"--build-stamp", dir.file("missing/stamp.json")}), 1);
  EXPECT_EQ(run_program({"--build-stamp", ""}), 1);
  EXPECT_EQ(run_program({"--engine", "--data"}), 2);
}

}  // namespace
}  // namespace tv
