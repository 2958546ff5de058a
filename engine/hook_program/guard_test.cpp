#include "engine/hook_program/guard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/hook_program/record.h"

namespace tv {
namespace {

Json guard_record(const std::string& tool, const Json& command, const Json& project_dir, const Json& cwd) {
  Json r = Json::object();
  r["cwd"] = cwd;
  r["project_dir"] = project_dir;
  r["input"] = {{"tool_name", tool}, {"tool_input", {{"command", command}}}};
  return r;
}

TEST(Guard, ShellToolsAreJudgedAndWhatCannotBeCheckedIsRefused) {
  using enum GuardReason;
  struct Case {
    std::string tool;
    Json command;
    Json project_dir;
    Json cwd;
    GuardReason reason;
  } cases[] = {
      {"Bash", "rm -rf /home/someone/other", "/work/p", "/work/p", destroys},
      {"Bash", "dd if=/dev/zero of=/dev/sda", nullptr, "/work/p", destroys},
      {"PowerShell", "Remove-Item -Recurse -Force C:\\Users\\x\\Documents", "C:\\work\\p", nullptr, destroys},
      {"Bash", "rm -rf build dist", "/work/p", "/work/p", none},
      {"Bash", "ls -la && git status", "/work/p", "/work/p", none},
      {"bash", "rm -rf /home/someone/other", "/work/p", "/work/p", none},
      {"Read", "rm -rf /home/someone/other", "/work/p", "/work/p", none},
      {"Bash", 42, "/work/p", "/work/p", unread},
      {"Bash", nullptr, "/work/p", "/work/p", unread},
      // An empty project variable leaves the working folder as the project.
      {"Bash", "rm -rf /home/someone/other", "", "/work/p", destroys},
      {"Bash", "rm -rf build", "", "/work/p", none},
      {"Bash", "rm -rf /home/someone/other", nullptr, nullptr, unread},
      {"Bash", "ls", "", "", unread},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard_judge(guard_record(c.tool, c.command, c.project_dir, c.cwd)), c.reason)
        << c.tool << " " << c.command.dump() << " " << c.project_dir.dump();
  }
}

TEST(Guard, InputThatIsCutOrNoToolCallIsRefused) {
  using enum GuardReason;
  const std::string padding(300000, 'a');
  struct Case {
    std::string input;
    GuardReason reason;
  } cases[] = {
      {R"({"tool_name":"Bash","tool_input":{"command":"echo )" + padding + "\"}}", cut},
      // The guard runs for shell tools only: a cut input cannot show it is another tool.
      {R"({"tool_name":"Read","tool_input":{"file_path":")" + padding + "\"}}", cut},
      {"", unread},
      {"  \n", unread},
      {R"({"tool_name":"Bash","tool_input":{"comm)", unread},
      {"not json", unread},
      {"[\"Bash\"]", unread},
      {R"({"tool_input":{"command":"ls"}})", unread},
      {R"({"tool_name":7,"tool_input":{"command":"ls"}})", unread},
      {R"({"tool_name":"Bash","tool_input":"ls"})", unread},
      {R"({"cwd":"/work/p","tool_name":"Bash","tool_input":{"command":"ls"}})", none},
      {R"({"cwd":"/work/p","tool_name":"Write","tool_input":{"file_path":"/etc/x"}})", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard_judge(record_hook_event(std::string("Guard"), c.input)), c.reason) << c.input.substr(0, 80);
  }
}

TEST(Guard, EachRefusalIsTheDenialJsonWithItsOwnSentence) {
  using enum GuardReason;
  for (GuardReason reason : {destroys, late, cut, unread}) {
    Json out = Json::parse(guard_denial_text(reason));
    const std::string sentence(guard_reason_text(reason));
    EXPECT_EQ(out, Json::parse(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                               R"("permissionDecisionReason":)" + Json(sentence).dump() + "}}"));
    EXPECT_TRUE(sentence.starts_with("The Tollivane guard did not run this command: ")) << sentence;
    EXPECT_TRUE(sentence.ends_with("Tell the owner, in the owner's language, which command you wanted to run and why. "
                                   "Only the owner can run it, or turn the guard off in the settings of Tollivane."))
        << sentence;
  }
  EXPECT_NE(kGuardLate.find("could not be checked in time"), std::string_view::npos);
  EXPECT_NE(kGuardCut.find("was cut"), std::string_view::npos);
  EXPECT_NE(kGuardUnread.find("could not be read"), std::string_view::npos);
  EXPECT_EQ(guard_denial_text(), guard_denial_text(destroys));
}

}  // namespace
}  // namespace tv
