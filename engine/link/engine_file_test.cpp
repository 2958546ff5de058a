#include "engine/link/engine_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/net.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EngineFileRead, FormsThatAreReadAndFormsThatAreNot) {
  struct Case {
    const char* text;
    std::optional<EngineInfo> info;
  } cases[] = {
      {R"({"pid":4242,"port":51234,"token":"t","listens":null})", EngineInfo{4242, 51234, "t", std::nullopt}},
      {R"({"token":"t","listens":47616,"port":1,"pid":0})", EngineInfo{0, 1, "t", 47616}},
      {R"({"pid":1,"port":2,"token":"t","extra":[1,{"a":2}]})", EngineInfo{1, 2, "t", std::nullopt}},
      {" \n{\"pid\":4294967295,\"port\":65535,\"token\":\"\\u0074\"}\r\n ", EngineInfo{4294967295u, 65535, "t", {}}},
      {R"([7,8,"t",null])", EngineInfo{7, 8, "t", std::nullopt}},
      {R"([7,8,"t",9])", EngineInfo{7, 8, "t", 9}},
      {R"({"pid":1,"port":70000,"token":"t"})", std::nullopt},
      {R"({"pid":1,"pid":1,"port":2,"token":"t"})", std::nullopt},
      {R"({"pid":1,"port":2,"token":"t"}x)", std::nullopt},
      {R"({"pid":4294967296,"port":2,"token":"t"})", std::nullopt},
      {R"({"pid":-1,"port":2,"token":"t"})", std::nullopt},
      {R"({"pid":1.0,"port":2,"token":"t"})", std::nullopt},
      {R"({"pid":"1","port":2,"token":"t"})", std::nullopt},
      {R"({"pid":1,"port":2,"token":3})", std::nullopt},
      {R"({"pid":1,"token":"t"})", std::nullopt},
      {R"({"pid":1,"port":2,"token":"t","listens":"47616"})", std::nullopt},
      {R"({"pid":1,"port":2,"token":"t","listens":65536})", std::nullopt},
      {R"([7,8,"t"])", std::nullopt},
      {R"([7,8,"t",null,1])", std::nullopt},
      {R"({"pid":1,"port":2,)", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(engine_json_parse(c.text), c.info);
  }
}

TEST(EngineFileRead, FromTheDataFolder) {
  test::TempDir dir;
  EXPECT_FALSE(engine_json_read(dir.path()));
  test::write_file(dir.file("engine.json"), R"({"pid":4242,"port":51234,"token":"abc","listens":47616})");
  EXPECT_EQ(engine_json_read(dir.path()), (EngineInfo{4242, 51234, "abc", 47616}));
  test::write_file(dir.file("engine.json"), R"({"pid":4242,"port":51234,"tok)");
  EXPECT_FALSE(engine_json_read(dir.path()));
}

int mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(EngineFileWrite, CompactInOrderPrivateAndReadBack) {
  test::TempDir dir;
  ASSERT_TRUE(engine_json_write(dir.path(), EngineInfo{4242, 51234, "to\"ken", std::nullopt}));
  EXPECT_EQ(test::read_file(dir.file("engine.json")),
            R"({"pid":4242,"port":51234,"token":"to\"ken","listens":null})");
  EXPECT_EQ(mode_of(dir.file("engine.json")), 0600);
  EXPECT_FALSE(std::filesystem::exists(dir.file("engine.json.4242.tmp")));

  // A later write (the listener for other computers opened) replaces the whole file.
  EngineInfo with_listener{4242, 51234, "abc", 47616};
  ASSERT_TRUE(engine_json_write(dir.path(), with_listener));
  EXPECT_EQ(engine_json_read(dir.path()), with_listener);
  EXPECT_EQ(mode_of(dir.file("engine.json")), 0600);
}

TEST(EngineFileWrite, RenameThatKeepsFailingReportsAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  // A folder in the file's place cannot be renamed over nor deleted as a file.
  std::filesystem::create_directories(dir.file("engine.json/inside"));
  auto written = engine_json_write(dir.path(), EngineInfo{77, 1000, "t", std::nullopt});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().display().find("engine.json"), std::string::npos);
  // The temporary file would hold the token: it goes.
  EXPECT_FALSE(std::filesystem::exists(dir.file("engine.json.77.tmp")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("engine.json/inside")));
}

TEST(EngineFileWrite, NeverWritesThroughALink) {
  test::TempDir dir;
  test::write_file(dir.file("elsewhere"), "untouched");
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("engine.json.5.tmp"));
  EXPECT_FALSE(engine_json_write(dir.path(), EngineInfo{5, 1, "t", std::nullopt}));
  EXPECT_EQ(test::read_file(dir.file("elsewhere")), "untouched");
  EXPECT_FALSE(std::filesystem::exists(dir.file("engine.json")));
}

// Accepts one connection, keeps its first line and then does what the test says.
class OneShotServer {
 public:
  using Act = std::function<void(platform::SocketHandle)>;
  explicit OneShotServer(Act act) {
    auto l = platform::tcp_listen_loopback(0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    port_ = *platform::socket_local_port(listener_.get());
    thread_ = std::thread([this, act = std::move(act)] {
      auto s = platform::socket_accept(listener_.get());
      if (!s) return;
      std::string line;
      char c;
      while (true) {
        auto n = platform::socket_read(s->get(), &c, 1);
        if (!n || *n == 0 || c == '\n') break;
        line += c;
      }
      {
        std::lock_guard lk(lock_);
        first_ = line;
      }
      act(s->get());
    });
  }
  ~OneShotServer() {
    platform::socket_shutdown(listener_.get());
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string first() {
    std::lock_guard lk(lock_);
    return first_;
  }

 private:
  platform::OwnedSocket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::string first_;
};

void say(platform::SocketHandle s, std::string_view text) { (void)platform::socket_send_all(s, text); }

TEST(EngineFileDial, SendsTheFilesTokenAndGivesAWorkingStream) {
  std::atomic<bool> release = false;
  OneShotServer server([&](platform::SocketHandle s) {
    say(s, "{\"hello\":true}\r\n");
    // Waits past the first line's 3-second limit: later reads must have no limit.
    std::this_thread::sleep_for(3300ms);
    say(s, "{\"push\":\"run\"}\n");
    char buf[64];
    auto n = platform::socket_read(s, buf, sizeof buf);
    if (n && *n > 0) say(s, std::string(buf, *n));
    test::wait_until([&] { return release.load(); }, 60s);
  });
  EngineInfo info{1, server.port(), "the-token", std::nullopt};
  auto stream = local_engine_dial(info, *json_parse_strict(R"({"protocol":1,"protocol_oldest":1,"token":"old"})"));
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(stream->answer, R"({"hello":true})");
  EXPECT_EQ(server.first(), R"({"protocol":1,"protocol_oldest":1,"token":"the-token"})");

  auto second = stream->read_line();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, "{\"push\":\"run\"}\n");
  ASSERT_TRUE(stream->write("echo\n"));
  auto echoed = stream->read_line();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "echo\n");

  // The shutdown handle ends a read that another thread is blocked in.
  std::optional<Result<std::optional<std::string>>> last;
  std::thread reader([&] { last = stream->read_line(); });
  std::this_thread::sleep_for(50ms);
  stream->shutdown();
  reader.join();
  release = true;
  ASSERT_TRUE(last && *last);
  EXPECT_FALSE(**last);
}

TEST(EngineFileDial, SilenceOrWhiteSpaceIsARefusedSecret) {
  OneShotServer::Act acts[] = {
      [](platform::SocketHandle) {},  // closes without a word
      [](platform::SocketHandle s) { say(s, " \t\r\n"); },
  };
  for (auto& act : acts) {
    OneShotServer server(act);
    auto stream = local_engine_dial({1, server.port(), "t", std::nullopt}, engine_hello_build(1, 1));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().display(), "the engine did not accept the secret");
  }
}

TEST(EngineFileDial, FirstLineThatIsNotUtf8) {
  OneShotServer server([](platform::SocketHandle s) { say(s, "{\"a\":\"\xff\"}\n"); });
  auto stream = local_engine_dial({1, server.port(), "t", std::nullopt}, engine_hello_build(1, 1));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "the engine's first line is not UTF-8");
}

TEST(EngineFileDial, FirstLineWithoutEndIsCutOffAtOneMebibyte) {
  // Whatever holds the port may say anything: an endless first line fails, it is not kept.
  std::atomic<bool> release = false;
  OneShotServer server([&](platform::SocketHandle s) {
    std::string block(65536, 'x');
    while (!release && platform::socket_send_all(s, block)) {
    }
  });
  auto stream = local_engine_dial({1, server.port(), "t", std::nullopt}, engine_hello_build(1, 1));
  release = true;
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "the line is longer than 1048576 bytes");
}

TEST(EngineFileDial, NoAnswerWithinThreeSeconds) {
  std::atomic<bool> release = false;
  OneShotServer server([&](platform::SocketHandle) {
    test::wait_until([&] { return release.load(); }, 60s);
  });
  auto start = Clock::now();
  auto stream = local_engine_dial({1, server.port(), "t", std::nullopt}, engine_hello_build(1, 1));
  auto took = Clock::now() - start;
  release = true;
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "Connection timed out");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
}

TEST(EngineFileDial, StaleFileWithClosedPortFailsQuickly) {
  uint16_t port;
  {
    auto l = platform::tcp_listen_loopback(0);
    ASSERT_TRUE(l);
    port = *platform::socket_local_port(l->get());
  }
  test::TempDir dir;
  test::write_file(dir.file("engine.json"), fmt::format(R"({{"pid":1,"port":{},"token":"t","listens":null}})", port));
  LocalEngineConnector connector(dir.path());
  auto start = Clock::now();
  auto stream = connector.connect(engine_hello_build(1, 1));
  EXPECT_LT(Clock::now() - start, 1500ms);
  ASSERT_FALSE(stream);
  EXPECT_FALSE(stream.error().display().empty());
}

TEST(EngineFileConnector, WithoutFileAndWithoutStarter) {
  test::TempDir dir;
  LocalEngineConnector bare(dir.path());
  auto stream = bare.connect(engine_hello_build(1, 1));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "no engine has written where it is");
  auto started = bare.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "this engine is not started from here");

  int calls = 0;
  LocalEngineConnector with(dir.path(), [&]() -> Result<void> {
    ++calls;
    return fail("could not start");
  });
  started = with.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "could not start");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tv
