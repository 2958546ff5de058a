#include "engine/base/refusal_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace tv {
namespace {

const std::vector<Holder> kTwo = {{4242, "cli", "claude", "running"}, {7, "vscode", "code", "idle"}};

TEST(RunRefusals, SentencesOfTheFieldedKinds) {
  struct Case {
    Refused refusal;
    std::string text;
  } cases[] = {
      {refused::RunGone{0}, "this session is not running: 0"},
      {refused::RunGone{-5}, "this session is not running: -5"},
      {refused::Outside{"the terminal", {}}, "the session belongs to the terminal; bring it into the studio first"},
      {refused::Outside{"the terminal", kTwo},
       "the session belongs to the terminal; bring it into the studio first (open now in: cli (pid 4242), "
       "vscode (pid 7))"},
      {refused::Held{kTwo}, "the session is open in another program: cli (pid 4242), vscode (pid 7)"},
      {refused::Held{{}}, "the session is open in another program: "},
      {refused::CliMissing{{}, std::nullopt}, "Claude Code was not found. Looked in: "},
      {refused::CliMissing{{"/usr/bin", "/home/me/.local/bin"}, std::nullopt},
       "Claude Code was not found. Looked in: /usr/bin, /home/me/.local/bin"},
      {refused::CliMissing{{"/usr/bin"}, "Codex"}, "Codex was not found. Looked in: /usr/bin"},
      {refused::CouldNotStart{"  spawn failed: no such file \n"}, "  spawn failed: no such file \n"},
      {refused::ComputerAway{"c1", "Desk"}, "the computer Desk (c1) does not answer"},
      {refused::WrittenJustNow{3}, "the session file was written 3 seconds ago by another program"},
      {refused::CreditAsk{1767225600000, 300},
       "the plan of Codex is used up; going on spends bought credit, say yes to that first"},
      {Refused::bad_request("a session is started in one of [\"manual\", \"plan\"], not Plan"),
       "the request could not be read: a session is started in one of [\"manual\", \"plan\"], not Plan"},
      {refused::LoginNeeded{"codex", 4, "token expired"}, "the sign-in of codex does not work: token expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run_error_text(c.refusal), c.text);
    // The host's text form is the same sentence.
    EXPECT_EQ(refused_text(c.refusal), c.text);
  }
}

TEST(RunRefusals, WritesToASinkAndReportsASinkThatFails) {
  std::ostringstream out;
  out << "note: ";
  ASSERT_TRUE(run_error_text(refused::Busy{}, out));
  EXPECT_EQ(out.str(), "note: the session is busy; wait for the turn to end");

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  auto r = run_error_text(refused::Busy{}, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the sentence of the refusal could not be written");
}

TEST(RunRefusals, MissingProgramTravelsAsAnOptionalMember) {
  Refused codex = refused::CliMissing{{"/a"}, "Codex"};
  EXPECT_EQ(json_dump(refused_to_json(codex)), R"({"code":"cli_missing","looked_in":["/a"],"program":"Codex"})");
  EXPECT_EQ(json_dump(refused_to_json(refused::CliMissing{{"/a"}, std::nullopt})), R"({"code":"cli_missing","looked_in":["/a"]})");

  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"code":"cli_missing","looked_in":["/a"],"program":"Grok"})", "Grok was not found. Looked in: /a"},
      // Written by an engine that did not carry the program yet.
      {R"({"code":"cli_missing","looked_in":["/a"]})", "Claude Code was not found. Looked in: /a"},
      // A program that is not a text is ignored, not a reason to drop the refusal.
      {R"({"code":"cli_missing","looked_in":["/a"],"program":7})", "Claude Code was not found. Looked in: /a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto back = refused_from_json(*json_parse_strict(c.json));
    ASSERT_TRUE(back);
    EXPECT_EQ(run_error_text(*back), c.text);
  }
}

}  // namespace
}  // namespace tv
