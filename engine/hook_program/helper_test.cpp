// The helper verbs through the real hook program, against a stand-in engine.
#include "engine/hook_program/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/base/engine_json.h"
#include "engine/base/sha256.h"
#include "tests/support/hook_runs.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

const std::string kUsage =
    "Use: `tollivane-helper paint \"<picture.json>\"`, `tollivane-helper open \"<brief file>\"`, "
    "`tollivane-helper list`, `tollivane-helper result <number>`, `tollivane-helper tell <number> \"<file>\"`.\n";
const std::string kNotStarted =
    "This command is for a session that the Tollivane studio runs, and this one was not started by it (or by an "
    "older version of it). Use your own tool for a subagent, or do the work yourself.\n";

TEST(HelperFileText, DecodesUtf16AndUtf8) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
    std::string reason;
  } cases[] = {
      {std::string("\xFF\xFE" "h\0i\0", 6), "hi", ""},
      {std::string("\xFE\xFF\0h\0i", 6), "hi", ""},
      {std::string("\xFF\xFE" "=\xD8\0\xDE" "x", 7), "\U0001F600", ""},
      {std::string("\xFF\xFE\x3D\xD8", 4), std::nullopt, "the file is UTF-16 and holds a broken character; write it as UTF-8"},
      {"\xEF\xBB\xBFok", "ok", ""},
      {"\xFF", std::nullopt, "the file is not UTF-8 text; write it again as UTF-8, with your tool for writing files"},
  };
  for (const auto& c : cases) {
    auto got = check_written_file_text(c.bytes);
    if (c.text) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), *c.text);
    } else {
      ASSERT_TRUE(std::holds_alternative<WrittenFileReason>(got));
      EXPECT_EQ(std::get<WrittenFileReason>(got).reason, c.reason);
    }
  }
}

struct HelperVerbTest : ::testing::Test {
  test::TempDir dir;
  std::string data = dir.file("data");
  void SetUp() override { fs::create_directories(data); }
  test::HookRunOptions session(const std::string& run = "7") {
    test::HookRunOptions o;
    o.env = {{"TOLLIVANE_RUN", run}, {"TOLLIVANE_TICKET", "ticket-1"}, {"TOLLIVANE_DATA", data}};
    o.folder = dir.path();
    return o;
  }
};

TEST_F(HelperVerbTest, ChecksComeInTheirOrder) {
  test::HookRunOptions none;
  none.env_remove = {"TOLLIVANE_RUN", "TOLLIVANE_TICKET", "TOLLIVANE_DATA"};
  struct Case {
    std::vector<std::string> args;
    test::HookRunOptions options;
    std::string output;
  } cases[] = {
      {{"helper"}, none, kUsage},
      {{"helper", "draw"}, none, kUsage},
      {{"helper", "paint"}, none, kNotStarted},
      {{"helper", "list"}, session("7 "), kNotStarted},
      {{"helper", "list"}, session("+7"), "The Tollivane studio does not answer: its engine is not running. Tell the person.\n"},
  };
  for (const auto& c : cases) {
    auto run = test::hook_run(c.args, "", c.options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, c.output);
  }
}

TEST_F(HelperVerbTest, ArgumentsAndFilesAreCheckedBeforeTheEngineIsAsked) {
  test::OneLineEngine engine(data, "tok", "");
  test::write_file(dir.file("bad.txt"), "\xFF");
  // A pipe would hold the command for ever, a huge file its memory: neither is read.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  test::write_file(dir.file("huge.md"), std::string((size_t{4} << 20) + 1, 'x'));
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"helper", "paint"}, kUsage},
      {{"helper", "tell", "3"}, kUsage},
      {{"helper", "tell", "three", "f.txt"}, kUsage},
      {{"helper", "open", "missing.txt"},
       "The file could not be read: missing.txt (No such file or directory). Give its full path.\n"},
      {{"helper", "open", "bad.txt"},
       "bad.txt: the file is not UTF-8 text; write it again as UTF-8, with your tool for writing files.\n"},
      {{"helper", "open", "pipe"}, "The file could not be read: pipe (not a plain file). Give its full path.\n"},
      {{"helper", "open", "huge.md"},
       "huge.md: the brief is longer than 200000 characters; name the files to read instead of copying them.\n"},
  };
  for (const auto& c : cases) {
    auto run = test::hook_run(c.args, "", session());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, c.output);
  }
}

TEST_F(HelperVerbTest, TheRequestCarriesTheFileAndTheAnswerIsPrinted) {
  const std::string bytes("\xFF\xFE" "h\0i\0", 6);
  test::write_file(dir.file("brief.txt"), bytes);
  test::OneLineEngine engine(data, "tok", "{\"ok\":true,\"say\":\"opened 3\"}\n");
  auto run = test::hook_run({"helper", "tell", "-3", "first.txt", "brief.txt"}, "", session());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "opened 3\n");
  auto line = engine.line();
  ASSERT_TRUE(line);
  Json sent = Json::parse(*line);
  Json expected = {{"token", "tok"}, {"role", "helper"}, {"run", 7}, {"ticket", "ticket-1"}, {"verb", "tell"},
                   {"helper", -3}, {"text", "hi"}, {"file", "brief.txt"}, {"sha", bytes_sha256_hex(bytes)}};
  EXPECT_EQ(sent, expected);
}

TEST_F(HelperVerbTest, AnswersThatSayNothingOrNo) {
  struct Case {
    std::string answer;
    int code;
    std::string output;
  } cases[] = {
      {"[1]\n", 1, "The studio gave no answer.\n"},
      {"{\"ok\":true,\"say\":\"\"}\n", 0, "\n"},
      {"{\"ok\":false,\"say\":\"no such helper\"}\n", 1, "no such helper\n"},
      {"not json\n", 1,
       "The Tollivane studio did not answer in time. Nothing is known to have been opened: look with the list before "
       "you try again.\n"},
  };
  for (const auto& c : cases) {
    test::OneLineEngine engine(data, "tok", c.answer);
    auto run = test::hook_run({"helper", "list", "extra"}, "", session());
    EXPECT_EQ(run.exit_code, c.code) << c.answer;
    EXPECT_EQ(run.output, c.output) << c.answer;
    EXPECT_EQ(Json::parse(*engine.line())["verb"], "list");
  }
  // An engine.json whose port no longer answers, while its process still runs.
  test::NamedSleeper still{std::string(kEngineProgramName)};
  uint16_t port = 0;
  {
    test::OneLineEngine gone(data, "tok", "", still.pid());
    port = gone.port();
  }
  ASSERT_NE(port, 0);
  auto run = test::hook_run({"helper", "list"}, "", session());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.output.starts_with("The Tollivane studio did not answer in time.")) << run.output;
  // One whose process has gone is not dialled at all.
  {
    test::OneLineEngine gone(data, "tok", "");
  }
  run = test::hook_run({"helper", "list"}, "", session());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "The Tollivane studio does not answer: its engine is not running. Tell the person.\n");
}

}  // namespace
}  // namespace tv
