// The fake Claude Code program: it records how it was started and what it read, answers
// from its script (start lines, once and always blocks with fields of the answered line,
// the end-of-input block), sleeps, exits with a chosen code and can ignore SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/line_program.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

struct Fake {
  test::TempDir dir;
  std::unique_ptr<test::LineProgram> program;

  std::string log() const { return dir.file("log"); }
  std::string record(const std::string& name) const { return test::read_file(log() + "/" + name); }

  void start(const std::string& script, const std::vector<std::string>& args = {"-p"}) {
    test::write_file(dir.file("script.txt"), script);
    platform::SpawnRequest r;
    r.program = test::fake_claude_path();
    r.argv = {"claude"};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.folder = dir.path();
    r.env = test::env_entries({{"PATH", "/usr/bin:/bin"},
                               {"FAKE_CLAUDE_LOG", log()},
                               {"FAKE_CLAUDE_SCRIPT", dir.file("script.txt")},
                               {"MARKER", "value with spaces"}});
    program = test::LineProgram::start(r);
    ASSERT_TRUE(program);
  }
};

TEST(FakeClaude, AnswersFromItsScriptAndRecordsWhatItGot) {
  Fake f;
  f.start(R"(# a session in miniature
print {"type":"system","subtype":"init","session_id":"s1"}
on "type":"user"
print {"type":"assistant","line":{{n}},"echo":"{{message.content}}"}
print {"type":"result","subtype":"success"}
always control_request
print {"type":"control_response","response":{"subtype":"success","request_id":"{{request_id}}","missing":"{{nope.deeper}}"}}
eof
print {"type":"bye"}
exit 3
)",
          {"-p", "--output-format", "stream-json", "two words"});
  auto& p = *f.program;
  EXPECT_EQ(p.next_line(10s), R"({"type":"system","subtype":"init","session_id":"s1"})");

  ASSERT_TRUE(p.send(R"({"type":"user","message":{"role":"user","content":"say \"hi\""}})"));
  EXPECT_EQ(p.next_line(10s), R"({"type":"assistant","line":1,"echo":"say \"hi\""})");
  EXPECT_EQ(p.next_line(10s), R"({"type":"result","subtype":"success"})");

  for (std::string id : {"r-1", "r-2"}) {
    ASSERT_TRUE(p.send(R"({"type":"control_request","request_id":")" + id + R"(","request":{"subtype":"interrupt"}})"));
    EXPECT_EQ(p.next_line(10s), R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
                                    R"(","missing":""}})");
  }
  // The `on` block ran once: a second user line gets no answer.
  ASSERT_TRUE(p.send(R"({"type":"user","message":{"role":"user","content":"again"}})"));
  p.close_input();
  EXPECT_EQ(p.next_line(10s), R"({"type":"bye"})");
  EXPECT_EQ(p.wait_exit(10s), 3);

  EXPECT_EQ(f.record("argv.json"), R"(["-p","--output-format","stream-json","two words"])");
  auto env = nlohmann::json::parse(f.record("env.json"));
  EXPECT_EQ(env["MARKER"], "value with spaces");
  EXPECT_EQ(f.record("cwd.txt"), f.dir.path());
  EXPECT_EQ(f.record("pid.txt"), std::to_string(p.pid()));
  std::string input = f.record("stdin.jsonl");
  EXPECT_EQ(std::count(input.begin(), input.end(), '\n'), 4);
  EXPECT_TRUE(input.starts_with(R"({"type":"user","message":{"role":"user","content":"say \"hi\""}})"
                                "\n"));
  EXPECT_EQ(f.record("events.txt"), "start\neof\nexit 3\n");
}

TEST(FakeClaude, OnceBlocksAnswerMatchingLinesInTurn) {
  Fake f;
  f.start(R"(on user
print first
always ping
print pong {{n}}
on user
print second
on *
print anything
)");
  auto& p = *f.program;
  for (auto line : {"user", "ping", "user", "other", "ping"}) ASSERT_TRUE(p.send(line));
  p.close_input();
  EXPECT_EQ(p.wait_exit(10s), 0);
  EXPECT_EQ(p.lines(), (std::vector<std::string>{"first", "pong 2", "second", "anything", "pong 5"}));
}

TEST(FakeClaude, StopsOrIgnoresSigterm) {
  struct Case {
    const char* script;
    bool ignores;
  } cases[] = {{"print ready\n", false}, {"ignore-term\nprint ready\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Fake f;
    f.start(c.script);
    auto& p = *f.program;
    ASSERT_EQ(p.next_line(10s), "ready");
    p.signal(SIGTERM);
    if (!c.ignores) {
      EXPECT_EQ(p.wait_exit(10s), 128 + SIGTERM);
      continue;
    }
    EXPECT_EQ(p.wait_exit(300ms), std::nullopt);
    // It still reads and answers nothing; only a kill ends it.
    ASSERT_TRUE(p.send("x"));
    p.signal(SIGKILL);
    EXPECT_EQ(p.wait_exit(10s), 128 + SIGKILL);
    EXPECT_EQ(f.record("events.txt"), "start\nterm\n");
  }
}

TEST(FakeClaude, SleepsThenExitsWithTheCode) {
  Fake f;
  auto begun = std::chrono::steady_clock::now();
  f.start("stderr going\nsleep 200\nexit 5\nprint never\n");
  EXPECT_EQ(f.program->wait_exit(10s), 5);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 200ms);
  EXPECT_TRUE(f.program->lines().empty());
  EXPECT_EQ(f.program->error_text(), "going\n");
}

TEST(FakeClaude, RefusesAScriptItCannotRun) {
  Fake f;
  f.start("print fine\nshout loud\n");
  EXPECT_EQ(f.program->wait_exit(10s), 2);
  EXPECT_TRUE(f.program->lines().empty());
  EXPECT_NE(f.program->error_text().find("unknown command on script line 2: shout loud"), std::string::npos)
      << f.program->error_text();
}

TEST(FakeClaude, PrintsAVersion) {
  Fake f;
  f.start("exit 9\n", {"--version"});
  EXPECT_EQ(f.program->next_line(10s), "2.1.349 (Claude Code)");
  EXPECT_EQ(f.program->wait_exit(10s), 0);
}

}  // namespace
}  // namespace tv
