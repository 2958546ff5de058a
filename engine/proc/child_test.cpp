#include "engine/proc/child.h"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Line = ChildMessage::Line;
using End = ChildMessage::End;

struct Collected {
  std::vector<Line> lines;
  std::optional<End> end;
};

// Reads the channel until the End message (or the limit, which fails the test).
Collected collect(RunningChild& child, std::chrono::milliseconds limit = 20s) {
  Collected c;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto m = child.lines.recv_until(deadline)) {
    if (auto* line = std::get_if<Line>(&m->value)) {
      c.lines.push_back(*line);
    } else {
      c.end = std::get<End>(m->value);
      break;
    }
  }
  EXPECT_TRUE(c.end) << "no End within the limit";
  return c;
}

// The next line of the channel; fails the test at the limit or the End.
std::string next_line(RunningChild& child) {
  auto m = child.lines.recv_for(20s);
  if (!m || !std::holds_alternative<Line>(m->value)) {
    ADD_FAILURE() << "no line";
    return {};
  }
  return std::get<Line>(m->value).text;
}

ChildProgram sh(std::string script, std::string folder = "/") {
  return ChildProgram{"/bin/sh", {"-c", std::move(script)}, std::move(folder), {}, {}};
}

RunningChild start(const ChildProgram& p) {
  auto c = child_start_in_job(p);
  if (!c) {
    ADD_FAILURE() << program_start_error_fmt(c.error());
    std::abort();
  }
  c->input.close();
  return std::move(*c);
}

using test::alive;
using test::gone_within;
using test::proc_state;

TEST(ChildLines, CarriageReturnAndLastPiece) {
  RunningChild child = start(ChildProgram{"/usr/bin/printf", {"a\r\nb"}, "/", {}, {}});
  Collected c = collect(child);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].text, "a");
  EXPECT_EQ(c.lines[0].stream, kStdout);
  EXPECT_TRUE(c.lines[0].whole);
  EXPECT_EQ(c.lines[1].text, "b");
  EXPECT_FALSE(c.lines[1].whole);
  ASSERT_TRUE(c.end);
  EXPECT_TRUE(c.end->exit_known);
  EXPECT_EQ(c.end->exit_code, 0);
  EXPECT_TRUE(c.end->drained);
  // Every sender is gone after the End.
  EXPECT_FALSE(child.lines.recv_for(1s));
  EXPECT_TRUE(child.lines.closed());
  EXPECT_EQ(child.output->end().state, ChildState::exited);
}

TEST(ChildLines, InvalidUtf8BecomesReplacementCharacters) {
  RunningChild child = start(ChildProgram{"/usr/bin/printf", {"\xff\xfeok\xc3\n\xe2\x82"}, "/", {}, {}});
  Collected c = collect(child);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].text, "\uFFFD\uFFFDok\uFFFD");
  EXPECT_EQ(c.lines[1].text, "\uFFFD");
  EXPECT_FALSE(c.lines[1].whole);
}

TEST(ChildLines, LongLineAcrossReadsArrivesWhole) {
  RunningChild child = start(sh("head -c 100000 /dev/zero | tr '\\000' x; echo; echo next"));
  Collected c = collect(child);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].text, std::string(100000, 'x'));
  EXPECT_TRUE(c.lines[0].whole);
  EXPECT_EQ(c.lines[1].text, "next");
}

TEST(ChildLines, LineLongerThanTheLimitIsCutAndItsRestDropped) {
  // One line of the limit plus 1 MiB, then a short one: the first arrives cut and not
  // whole, the short one whole after it.
  const size_t over = kChildLineLimit + (size_t{1} << 20);
  RunningChild child = start(sh("head -c " + std::to_string(over) + " /dev/zero | tr '\\000' x; echo; echo next"));
  Collected c = collect(child, 60s);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].text.size(), kChildLineLimit);
  EXPECT_EQ(c.lines[0].text.find_first_not_of('x'), std::string::npos);
  EXPECT_FALSE(c.lines[0].whole);
  EXPECT_EQ(c.lines[1].text, "next");
  EXPECT_TRUE(c.lines[1].whole);
}

TEST(ChildLines, StderrTailKeepsTheLastTwenty) {
  RunningChild child = start(sh("for i in $(seq 1 25); do echo \"e$i\" >&2; done; echo out"));
  Collected c = collect(child);
  int err_lines = 0;
  for (const Line& l : c.lines) err_lines += l.stream == kStderr;
  EXPECT_EQ(err_lines, 25);
  std::vector<std::string> want;
  for (int i = 6; i <= 25; ++i) want.push_back("e" + std::to_string(i));
  EXPECT_EQ(child.output->stderr_tail(), want);
}

TEST(ChildEnd, ExitCodesAreReported) {
  struct Case {
    const char* script;
    int32_t code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 128 + SIGKILL}};
  for (const Case& k : cases) {
    RunningChild child = start(sh(k.script));
    Collected c = collect(child);
    ASSERT_TRUE(c.end) << k.script;
    EXPECT_TRUE(c.end->exit_known) << k.script;
    EXPECT_EQ(c.end->exit_code, k.code) << k.script;
    ChildEnd end = child.output->end();
    EXPECT_EQ(end.state, ChildState::exited);
    EXPECT_EQ(end.exit_code, k.code);
  }
}

TEST(ChildEnd, BackgroundChildHoldingThePipesDoesNotHoldTheEnd) {
  RunningChild child = start(sh("sleep 100 & echo $!"));
  uint32_t grandchild = static_cast<uint32_t>(std::stoul(next_line(child)));
  auto before = std::chrono::steady_clock::now();
  Collected c = collect(child);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ASSERT_TRUE(c.end);
  EXPECT_FALSE(c.end->drained);
  EXPECT_EQ(c.end->exit_code, 0);
  EXPECT_TRUE(alive(grandchild));
  ASSERT_TRUE(job_object_terminate(child.job));
  EXPECT_TRUE(gone_within(grandchild, 1s));
}

TEST(ChildJob, DroppingTheChildEndsItsBackgroundChild) {
  std::optional<RunningChild> child = start(sh("sleep 100 & echo $!; wait"));
  uint32_t grandchild = static_cast<uint32_t>(std::stoul(next_line(*child)));
  uint32_t pid = child->pid;
  ASSERT_TRUE(alive(grandchild));
  child.reset();
  EXPECT_TRUE(gone_within(grandchild, 1s));
  EXPECT_TRUE(gone_within(pid, 1s));
}

TEST(ChildJob, ProcessesListHoldsChildAndGrandchild) {
  RunningChild child = start(sh("sleep 100 & echo $!; wait"));
  uint32_t grandchild = static_cast<uint32_t>(std::stoul(next_line(child)));
  std::vector<platform::JobProcess> list;
  // The shell's copy may not have become sleep yet when it printed the pid.
  test::wait_until(
      [&] {
        list = job_processes_list(child.job);
        return list.size() == 2 && list[1].name == "sleep";
      },
      1s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].pid, child.pid);
  EXPECT_EQ(list[1].pid, grandchild);
  EXPECT_EQ(list[1].name, "sleep");

  ASSERT_TRUE(job_object_terminate(child.job));
  Collected c = collect(child);
  ASSERT_TRUE(c.end);
  EXPECT_TRUE(c.end->exit_known);
  EXPECT_EQ(c.end->exit_code, 128 + SIGKILL);
  EXPECT_TRUE(job_processes_list(child.job).empty());
}

TEST(ChildJob, ListsMoreThanTwoHundredFiftySixProcesses) {
  // Shell copies that block reading the open input: no program is run for each, which
  // keeps this quick where starting programs is slow.
  auto child = child_start_in_job(sh("exec 3<&0; for i in $(seq 1 260); do read x <&3 & done; echo started; wait"));
  ASSERT_TRUE(child);
  EXPECT_EQ(next_line(*child), "started");
  EXPECT_EQ(job_processes_list(child->job).size(), 261u);
}

TEST(ChildInput, WrittenLinesComeBackAndClosedInputRefuses) {
  auto started = child_start_in_job(ChildProgram{"/bin/cat", {}, "/", {}, {}});
  ASSERT_TRUE(started);
  RunningChild& child = *started;
  ASSERT_TRUE(child.input.write("one\ntwo"));
  child.input.close();
  EXPECT_FALSE(child.input.is_open());
  auto again = child.input.write("x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "input is closed");
  Collected c = collect(child);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].text, "one");
  EXPECT_EQ(c.lines[1].text, "two");
  EXPECT_FALSE(c.lines[1].whole);
}

TEST(ChildInput, WritingToAProgramThatLeftFailsWithoutASignal) {
  auto started = child_start_in_job(ChildProgram{"/bin/true", {}, "/", {}, {}});
  ASSERT_TRUE(started);
  collect(*started);
  // The reader is gone; the engine must see an error, not die of SIGPIPE.
  EXPECT_FALSE(started->input.write(std::string(200000, 'x')));
}

TEST(ChildOutputRecord, LastOutputTimeAndCpuSample) {
  RunningChild child = start(sh("sleep 0.1; echo late"));
  EXPECT_FALSE(child.cpu.with([](CpuSample& s) { return s.known; }));
  EXPECT_EQ(child.output->last_output_ms.load(), 0);
  collect(child);
  EXPECT_GE(child.output->last_output_ms.load(), 90);
}

TEST(ChildStart, MissingProgramAndFolderGiveTheirTexts) {
  struct Case {
    ChildProgram program;
    std::string text;
  } cases[] = {
      {{"/no/such/tool", {}, "/", {}, {}}, "program not found: /no/such/tool"},
      {{"/bin/sh", {}, "/no/such/folder", {}, {}}, "working folder not found: /no/such/folder"},
  };
  for (const Case& k : cases) {
    auto c = child_start_in_job(k.program);
    ASSERT_FALSE(c);
    EXPECT_EQ(program_start_error_fmt(c.error()), k.text);
  }
}

TEST(ChildStart, ProgramThatCannotBeRunGivesStartFailed) {
  test::TempDir dir;
  std::string path = dir.file("broken");
  test::write_file(path, "#!/no/such/interpreter\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  auto c = child_start_in_job(ChildProgram{path, {}, dir.path(), {}, {}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ProgramStartError::Kind::start_failed);
  EXPECT_EQ(program_start_error_fmt(c.error()), "could not start " + path + ": No such file or directory");
}

TEST(ChildStart, EnvironmentSetAndRemoveReachTheChild) {
  ::setenv("TV_CHILD_KEEP", "kept", 1);
  ::setenv("TV_CHILD_GONE", "present", 1);
  ::setenv("TV_CHILD_OVER", "old", 1);
  ChildProgram p = sh("echo \"$TV_CHILD_KEEP|${TV_CHILD_GONE-unset}|$TV_CHILD_OVER|$TV_CHILD_NEW\"");
  p.env = {{"TV_CHILD_OVER", "new"}, {"TV_CHILD_NEW", "a b=c"}};
  p.env_remove = {"TV_CHILD_GONE"};
  RunningChild child = start(p);
  ::unsetenv("TV_CHILD_KEEP");
  ::unsetenv("TV_CHILD_GONE");
  ::unsetenv("TV_CHILD_OVER");
  Collected c = collect(child);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].text, "kept|unset|new|a b=c");
}

TEST(ChildStart, RunsInTheWorkingFolderWithARelativeProgramPath) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.file("work"));
  std::string rel = std::filesystem::relative("/usr/bin/pwd").string();
  RunningChild child = start(ChildProgram{rel, {"-P"}, dir.file("work"), {}, {}});
  Collected c = collect(child);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].text, std::filesystem::canonical(dir.file("work")).string());
}

}  // namespace
}  // namespace tv
