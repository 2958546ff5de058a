// Starting copies of the program: the real engine detached, and the relaunch of the studio
// with a stand-in program that writes down its arguments.
#include "src/studio/relaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/link/engine_file.h"
#include "tests/support/fake_engine.h"
#include "tests/support/studio_engine.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

// Waits for the file to hold a whole line.
std::string wait_for_line(const std::string& path) {
  std::string text;
  test::wait_until(
      [&] {
        text = test::read_file(path);
        return text.find('\n') != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
  return text;
}

std::string recorder(const test::TempDir& dir) {
  std::string program = dir.file("program");
  test::write_file(program, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args.tmp\" && mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n");
  ::chmod(program.c_str(), 0700);
  return program;
}

TEST(ProgramPathClean, CutsTheUpdatesEnding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"/a/tollivane.old2", "/a/tollivane"}, {"/a/tollivane.old", "/a/tollivane"},
               {"/a/tollivane", "/a/tollivane"},       {"/a/tollivane.older", "/a/tollivane.older"},
               {"/a/tollivane2", "/a/tollivane2"},     {"/a/x.old17", "/a/x"}};
  for (const auto& c : cases) EXPECT_EQ(program_path_clean(c.in), c.out) << c.in;
}

TEST(EngineProcessStart, StartsTheRealEngineDetachedWithBlanksInTheFolder) {
  test::TempDir dir;
  std::string data = dir.file("data with blanks");
  ASSERT_TRUE(engine_process_start(test::program_path(), data));
  std::optional<EngineInfo> info;
  test::wait_until([&] { return (info = engine_json_read(data)).has_value(); }, std::chrono::seconds(20),
                   std::chrono::milliseconds(50));
  ASSERT_TRUE(info);
  // Not this process's child: it was started through a session of its own.
  std::string stat = test::read_file("/proc/" + std::to_string(info->pid) + "/stat");
  EXPECT_EQ(stat.find(" " + std::to_string(::getpid()) + " "), std::string::npos);
  EXPECT_NE(::getsid(static_cast<pid_t>(info->pid)), ::getsid(0));
  ::kill(static_cast<pid_t>(info->pid), SIGTERM);
}

TEST(EngineProcessStart, AProgramThatCannotRunIsTheError) {
  test::TempDir dir;
  auto r = engine_process_start(dir.file("missing"), dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "No such file or directory");
}

TEST(StudioRelaunch, StartsTheProgramWithThisProcessAndExits) {
  for (bool hidden : {false, true}) {
    test::StudioEngine s(hidden);
    test::FakeEngine engine(s.dir.path(), s.engine->computer_id);
    ASSERT_TRUE(engine_link_get(*s.engine->holder, false));
    // The running file as an update left it: the relaunch starts the one without ".old3".
    s.app.program = recorder(s.dir) + ".old3";
    studio_relaunch(s.app);
    std::string expected = "--restart-after " + std::to_string(::getpid()) + (hidden ? " --hidden" : "") + "\n";
    EXPECT_EQ(wait_for_line(s.dir.file("args")), expected);
    EXPECT_EQ(s.shell.exit_copy(), 0);
    // The link was closed.
    std::lock_guard g(s.engine->holder->slot_lock);
    EXPECT_FALSE(s.engine->holder->slot);
  }
}

TEST(StudioRelaunch, AFailedStartChangesNothing) {
  test::StudioEngine s;
  s.app.program = s.dir.file("missing");
  studio_relaunch(s.app);
  EXPECT_FALSE(s.shell.exit_copy());
}

}  // namespace
}  // namespace tv
