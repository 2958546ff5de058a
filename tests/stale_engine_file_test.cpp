// Every reader of engine.json (the studio's connector, the engine's own start, the hook
// program's notice and its helper verbs) looks at the process the file names before it
// dials: a file whose process has gone, or whose pid now runs another program, is stale,
// and whatever listens on its port is sent nothing, above all not the token.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/base/engine_json.h"
#include "engine/host/start.h"
#include "engine/link/caller.h"
#include "engine/link/engine_file.h"
#include "platform/net.h"
#include "platform/process_alive.h"
#include "tests/support/hook_runs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kGonePid = 2147483646;  // past any pid the system gives
constexpr const char* kToken = "secret-token-of-an-old-engine";

// A loopback server that keeps every byte any caller sends and answers each connection's
// first line like an engine would, so a caller that did send goes on as far as it can.
class Recorder {
 public:
  Recorder() {
    auto l = platform::tcp_listen_loopback(0);
    EXPECT_TRUE(l);
    if (!l) return;
    port_ = platform::socket_local_port(l->get()).value_or(0);
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      while (!done_) {
        auto c = platform::socket_accept_wait(listener_.get(), 50);
        if (!c || !*c) continue;
        ++connections_;
        std::string got;
        char buf[4096];
        (void)platform::socket_receive_timeout((*c)->get(), 1000);
        while (got.find('\n') == std::string::npos) {
          auto n = platform::socket_read((*c)->get(), buf, sizeof buf);
          if (!n || *n == 0) break;
          got.append(buf, *n);
        }
        (void)platform::socket_send_all((*c)->get(), "{\"hello\":true,\"pid\":" + std::to_string(::getpid()) + ",\"ok\":true}\n");
        std::lock_guard g(lock_);
        bytes_ += got;
      }
    });
  }
  ~Recorder() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::string bytes() {
    std::lock_guard g(lock_);
    return bytes_;
  }

 private:
  platform::OwnedSocket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::string bytes_;
  std::thread thread_;
};

// The four readers, each run once against the data folder; the recorder tells what reached it.
void readers_run(const std::string& data) {
  const auto self = platform::own_program_path();
  ASSERT_TRUE(self);
  LocalEngineConnector connector(data);
  auto stream = connector.connect(engine_hello_build(1, 1));
  if (stream) stream->shutdown();
  if (auto info = engine_json_read(data)) (void)engine_live_check(*info, self);
  (void)test::hook_run({"--data", data, "Stop"}, R"({"session_id":"abc"})");
  test::HookRunOptions helper;
  helper.env = {{"TOLLIVANE_RUN", "7"}, {"TOLLIVANE_TICKET", "ticket-1"}, {"TOLLIVANE_DATA", data}};
  (void)test::hook_run({"helper", "list"}, "", helper);
}

TEST(StaleEngineFile, AGonePidOrAnotherProgramsPidIsNeverDialled) {
  test::NamedSleeper sleeper("sleep");
  ASSERT_NE(sleeper.pid(), 0u);
  ASSERT_TRUE(platform::process_alive(sleeper.pid()));
  for (uint32_t pid : {kGonePid, sleeper.pid()}) {
    SCOPED_TRACE(pid);
    test::TempDir dir;
    Recorder recorder;
    ASSERT_TRUE(engine_json_write(dir.path(), EngineInfo{pid, recorder.port(), kToken, std::nullopt}));
    readers_run(dir.path());
    EXPECT_EQ(recorder.connections(), 0);
    EXPECT_EQ(recorder.bytes(), "");
    EXPECT_NE(engine_process_doubt(EngineInfo{pid, recorder.port(), kToken, std::nullopt}, "tollivane"), "");
  }
  EXPECT_EQ(engine_process_doubt(EngineInfo{kGonePid, 1, "t", std::nullopt}, "tollivane"), "that process has ended");
  EXPECT_EQ(engine_process_doubt(EngineInfo{sleeper.pid(), 1, "t", std::nullopt}, "tollivane"), "that process does not run this program");
}

// The same readers do reach a file whose process is the engine's program: the studio and the
// engine know their own program file (here the test program's), the hook program knows only
// the engine program's name.
TEST(StaleEngineFile, ALiveEngineOfTheRightProgramIsDialled) {
  {
    test::TempDir dir;
    Recorder recorder;
    ASSERT_TRUE(engine_json_write(dir.path(), EngineInfo{static_cast<uint32_t>(::getpid()), recorder.port(), kToken, std::nullopt}));
    LocalEngineConnector connector(dir.path());
    auto stream = connector.connect(engine_hello_build(1, 1));
    ASSERT_TRUE(stream) << stream.error().display();
    stream->shutdown();
    EXPECT_TRUE(engine_live_check(*engine_json_read(dir.path()), platform::own_program_path()).live);
    EXPECT_EQ(recorder.connections(), 2);
    EXPECT_NE(recorder.bytes().find(kToken), std::string::npos);
  }
  {
    test::TempDir dir;
    test::NamedSleeper engine("tollivane");
    Recorder recorder;
    ASSERT_TRUE(engine_json_write(dir.path(), EngineInfo{engine.pid(), recorder.port(), kToken, std::nullopt}));
    (void)test::hook_run({"--data", dir.path(), "Stop"}, R"({"session_id":"abc"})");
    test::wait_until([&] { return recorder.bytes().find('\n') != std::string::npos; }, 2s);
    EXPECT_EQ(recorder.bytes(), std::string(R"({"token":")") + kToken + R"(","role":"hook"})" "\n");
  }
}

}  // namespace
}  // namespace tv
