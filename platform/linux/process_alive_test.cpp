// Holds on processes: the end of a process seen through its hold and through a copy, and
// the end of a process with the group it leads.
#include "platform/process_alive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process.h"
#include "tests/support/processes.h"

namespace tv::platform {
namespace {

using namespace std::chrono_literals;

std::string hold_test_line(const UniqueFd& fd) {
  std::string line;
  char c = 0;
  while (true) {
    auto n = fd.read_some(&c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

TEST(ProcessHold, SeesTheEndThroughEveryCopy) {
  auto s = process_spawn({"/bin/sh", {"sh", "-c", "read line"}, "/", {}});
  ASSERT_TRUE(s) << s.error().display();
  auto hold = process_hold(s->pid);
  ASSERT_TRUE(hold) << hold.error().display();
  auto copy = hold->copy();
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(copy->pid(), s->pid);
  EXPECT_FALSE(hold->ended_within(0ms));
  EXPECT_FALSE(copy->ended_within(50ms));
  s->input.reset();  // the program reads the end of its input and ends
  EXPECT_TRUE(copy->ended_within(10s));
  EXPECT_TRUE(hold->ended_within(0ms));
  // An ended program counts as ended.
  EXPECT_TRUE(hold->kill_group());
}

TEST(ProcessHold, KillGroupEndsTheLeaderAndItsGroup) {
  auto s = process_spawn({"/bin/sh", {"sh", "-c", "sleep 100 & echo $!; wait"}, "/", {}});
  ASSERT_TRUE(s) << s.error().display();
  const uint32_t child = static_cast<uint32_t>(std::stoul(hold_test_line(s->output)));
  auto hold = process_hold(s->pid);
  ASSERT_TRUE(hold) << hold.error().display();
  ASSERT_TRUE(hold->kill_group());
  EXPECT_TRUE(hold->ended_within(10s));
  EXPECT_TRUE(test::gone_within(child, 5s));
}

TEST(ProcessHold, NoProcessNoHold) {
  EXPECT_FALSE(process_hold(0));
  EXPECT_FALSE(process_hold(0x7fffffffu));
  ProcessHold none;
  EXPECT_TRUE(none.ended_within(0ms));
  EXPECT_TRUE(none.kill_group());
}

}  // namespace
}  // namespace tv::platform
