#include "engine/hook/guard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/hook/record.h"

namespace tv {
namespace {

Json guard_record(const std::string& tool, const Json& command, const Json& project_dir, const Json& cwd) {
  Json r = Json::object();
  r["cwd"] = cwd;
  r["project_dir"] = project_dir;
  r["input"] = {{"tool_name", tool}, {"tool_input", {{"command", command}}}};
  return r;
}

TEST(Guard, OnlyTheDestroyFlagsOfShellToolsInAKnownProjectRefuse) {
  struct Case {
    std::string tool;
    Json command;
    Json project_dir;
    Json cwd;
    bool refused;
  } cases[] = {
      {"Bash", "rm -rf /home/someone/other", "/work/p", "/work/p", true},
      {"Bash", "dd if=/dev/zero of=/dev/sda", nullptr, "/work/p", true},
      {"PowerShell", "Remove-Item -Recurse -Force C:\\Users\\x\\Documents", "C:\\work\\p", nullptr, true},
      {"Bash", "rm -rf build dist", "/work/p", "/work/p", false},
      {"Bash", "ls -la && git status", "/work/p", "/work/p", false},
      {"bash", "rm -rf /home/someone/other", "/work/p", "/work/p", false},
      {"Read", "rm -rf /home/someone/other", "/work/p", "/work/p", false},
      {"Bash", 42, "/work/p", "/work/p", false},
      {"Bash", "rm -rf /home/someone/other", "", "/work/p", false},
      {"Bash", "rm -rf /home/someone/other", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard_refuses(guard_record(c.tool, c.command, c.project_dir, c.cwd)), c.refused)
        << c.tool << " " << c.command.dump() << " " << c.project_dir.dump();
  }
}

TEST(Guard, ACutShellInputIsRefusedAndOtherCutInputsAreNot) {
  std::string shell = R"({"tool_name":"Bash","tool_input":{"command":"echo )" + std::string(300000, 'a') + "\"}}";
  EXPECT_TRUE(guard_refuses(record_hook_event(std::string("Guard"), shell)));
  std::string read = R"({"tool_name":"Read","tool_input":{"file_path":")" + std::string(300000, 'a') + "\"}}";
  EXPECT_FALSE(guard_refuses(record_hook_event(std::string("Guard"), read)));
  EXPECT_FALSE(guard_refuses(record_hook_event(std::string("Guard"), "[\"Bash\"]")));
}

}  // namespace
}  // namespace tv
