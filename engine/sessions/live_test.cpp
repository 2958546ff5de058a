#include "engine/sessions/live.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process_alive.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

// A process id that has just ended (reaped, so it names no process now).
uint32_t ended_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  int st = 0;
  waitpid(p, &st, 0);
  return static_cast<uint32_t>(p);
}

class LiveSessions : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_.file("sessions")); }
  void card(const std::string& name, const std::string& text) { test::write_file(dir_.file("sessions/" + name), text); }
  std::vector<uint32_t> pids(std::string_view id, std::vector<uint32_t> excluded = {}) {
    std::vector<uint32_t> out;
    for (auto& s : cli_live_sessions_read(dir_.path(), id, excluded)) out.push_back(s.pid);
    return out;
  }
  test::TempDir dir_;
};

TEST_F(LiveSessions, MissingFolderIsEmpty) {
  EXPECT_TRUE(cli_live_sessions_read(dir_.file("nowhere"), "s1", {}).empty());
}

TEST_F(LiveSessions, KeepsLiveMatchingRecordsInPidOrder) {
  const uint32_t me = static_cast<uint32_t>(getpid()), parent = static_cast<uint32_t>(getppid());
  card("a.json", R"({"pid":)" + std::to_string(me) + R"(,"sessionId":"s1","name":"n","status":"busy","x":1})");
  card("b.json", "[" + std::to_string(parent) + R"(,"s1","cli"])");
  card("c.json", "{\"pid\":1,\"sessionId\":\"s1\"}");
  card("d.json", R"({"pid":)" + std::to_string(ended_pid()) + R"(,"sessionId":"s1"})");
  card("e.json", "{\"pid\":1,\"sessionId\":\"other\"}");
  std::vector<uint32_t> want = {1, me, parent};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pids("s1"), want);
  auto items = cli_live_sessions_read(dir_.path(), "s1", {1, parent});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].pid, me);
  EXPECT_EQ(items[0].name, "n");
  EXPECT_EQ(items[0].status, "busy");
  EXPECT_FALSE(items[0].entrypoint);
}

TEST_F(LiveSessions, UnreadableRecordsAreLeftOut) {
  const char* bad[][2] = {
      {".json", "{\"pid\":1,\"sessionId\":\"s1\"}"},
      {"a.JSON", "{\"pid\":1,\"sessionId\":\"s1\"}"},
      {"b", "{\"pid\":1,\"sessionId\":\"s1\"}"},
      {"c.json", "{\"pid\":1,\"sessionId\":\"s1\"} x"},
      {"d.json", "{\"pid\":1,\"pid\":1,\"sessionId\":\"s1\"}"},
      {"e.json", "{\"pid\":\"1\",\"sessionId\":\"s1\"}"},
      {"f.json", "{\"pid\":-1,\"sessionId\":\"s1\"}"},
      {"g.json", "{\"sessionId\":\"s1\"}"},
      {"h.json", "{\"pid\":1,\"sessionId\":\"s1\",\"name\":3}"},
      {"i.json", "{\"pid\":0,\"sessionId\":\"s1\"}"},
  };
  for (auto& b : bad) card(b[0], b[1]);
  EXPECT_TRUE(pids("s1").empty());
}

TEST(LiveSessionsProcess, Alive) {
  EXPECT_TRUE(platform::process_alive(static_cast<uint32_t>(getpid())));
  EXPECT_FALSE(platform::process_alive(ended_pid()));
  EXPECT_FALSE(platform::process_alive(0));           // would name our own process group
  EXPECT_FALSE(platform::process_alive(0xFFFFFFFFu));  // would name every process
}

}  // namespace
}  // namespace tv
