// A real engine process against what another program on the same computer could send
// it: deep JSON in the hello and in requests, many connections that never finish their
// hello, a stranger answering on the port of a dead engine, bad folders; and the files
// the engine leaves: a private data folder and database, no WAL content after a stop, and
// a start that fails saying why on standard error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/base/json.h"
#include "engine/host/server.h"
#include "engine/link/caller.h"
#include "engine/link/engine_file.h"
#include "platform/net.h"
#include "tests/support/engine_process.h"
#include "tests/support/foreign_server.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One request on a fresh studio link; the answer line, or null when none came.
Json ask_once(const EngineInfo& info, const std::string& op, const Json& args = Json::object()) {
  auto stream = local_engine_dial(info, engine_hello_build(1, 1));
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().display());
  if (!stream) return nullptr;
  Json request = {{"id", 1}, {"op", op}, {"args", args}};
  EXPECT_TRUE(stream->write(json_dump(request) + "\n"));
  auto line = stream->read_line();
  stream->shutdown();
  if (!line || !*line) return nullptr;
  auto parsed = json_parse_strict(**line);
  return parsed ? *parsed : Json(nullptr);
}

// User and system CPU time the process has used so far, from /proc.
std::chrono::milliseconds cpu_used(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the name in parentheses; utime and stime are the 14th and 15th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stol(field);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Sends raw bytes on a new loopback connection and waits until the engine closes it.
bool sent_and_closed(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit = 15s) {
  auto s = platform::tcp_connect_loopback(port, 2000);
  if (!s) return false;
  (void)platform::socket_send_all(s->get(), bytes);
  (void)platform::socket_receive_timeout(s->get(), static_cast<int>(limit.count()));
  char buf[256];
  for (;;) {
    auto n = platform::socket_read(s->get(), buf, sizeof buf);
    if (!n) return false;  // the limit passed with the connection open
    if (*n == 0) return true;
  }
}

unsigned path_mode_bits(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

class EngineEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = test::EngineProcess::start(dir.path(), {}, dir.file("stderr.txt"));
    ASSERT_TRUE(engine);
    auto ready = engine->wait_ready();
    ASSERT_TRUE(ready) << "the engine did not start";
    info = *ready;
  }
  void TearDown() override {
    if (engine) engine->stop();
  }
  // The engine still runs and answers a studio.
  void still_serves() {
    ASSERT_TRUE(engine->running());
    Json answer = ask_once(info, "projects");
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  }

  test::TempDir dir;
  std::unique_ptr<test::EngineProcess> engine;
  EngineInfo info;
};

TEST_F(EngineEdges, DeepHellosAreClosedCheaplyAndTheEngineGoesOn) {
  // 120 KB of open brackets, then a hello of 20,000 nested objects.
  auto before = cpu_used(engine->pid());
  EXPECT_TRUE(sent_and_closed(info.port, std::string(120000, '[') + "\n"));
  EXPECT_TRUE(sent_and_closed(info.port, nested(20000, "{\"a\":", "0", "}") + "\n"));
  EXPECT_TRUE(sent_and_closed(info.port, nested(20000, "[", "", "]") + "\n"));
  auto used = cpu_used(engine->pid()) - before;
  EXPECT_LT(used, 500ms);
  still_serves();
}

TEST_F(EngineEdges, DeepRequestIsRefusedAndTheLinkGoesOn) {
  auto stream = local_engine_dial(info, engine_hello_build(1, 1));
  ASSERT_TRUE(stream);
  std::string deep = R"({"id":1,"op":"projects","args":)" + nested(60000, "[", "", "]") + "}\n";
  ASSERT_TRUE(stream->write(deep));
  auto refused = stream->read_line();
  ASSERT_TRUE(refused && *refused);
  auto answer = json_parse_strict(**refused);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], nullptr);
  EXPECT_EQ((*answer)["refused"]["code"], "bad_request");
  EXPECT_NE((*answer)["refused"]["reason"].get<std::string>().find("nested deeper than"), std::string::npos);
  ASSERT_TRUE(stream->write(R"({"id":2,"op":"projects"})"
                            "\n"));
  auto next = stream->read_line();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(json_parse_strict(**next)->value("id", 0), 2);
  stream->shutdown();
  still_serves();
}

TEST_F(EngineEdges, TheOpenFilesLimitIsRaisedToTheHardLimit) {
  std::ifstream in("/proc/" + std::to_string(engine->pid()) + "/limits");
  std::string line;
  bool seen = false;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST_F(EngineEdges, ManyConnectionsWaitingInTheirHelloDoNotKeepAStudioOut) {
  std::vector<platform::OwnedSocket> waiting;
  for (int i = 0; i < 600; ++i) {
    auto s = platform::tcp_connect_loopback(info.port, 5000);
    ASSERT_TRUE(s) << i << ": " << s.error().display();
    ASSERT_TRUE(platform::socket_send_all(s->get(), "{"));
    waiting.push_back(std::move(*s));
  }
  auto began = Clock::now();
  Json answer = ask_once(info, "projects");
  // Before the time a waiting hello may hold its place: the studio was not kept out until
  // the others' hellos ran out. (The engine first works through the callers' backlog, which
  // is slow under the sanitizers on a loaded machine.)
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(kHelloWaitMs));
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  still_serves();
}

TEST_F(EngineEdges, FoldersAreCheckedAndNormalisedBeforeTheyAreStored) {
  const std::string proj = dir.file("proj");
  fs::create_directories(proj);
  Json first = ask_once(info, "project_add", {{"path", proj}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  for (const std::string& same : {proj + "/", proj + "/./", dir.file("proj/../proj")}) {
    Json again = ask_once(info, "project_add", {{"path", same}});
    EXPECT_EQ(again["ok"], first["ok"]) << same << " " << again.dump();
  }
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {proj + std::string("\0/../../etc", 11), "`path` may not hold a control character"},
      {"proj", "not a folder: proj"},
  };
  for (const auto& c : cases) {
    Json refused = ask_once(info, "project_add", {{"path", c.path}});
    EXPECT_EQ(refused["refused"]["code"], "bad_request") << refused.dump();
    EXPECT_EQ(refused["refused"]["reason"], c.reason) << refused.dump();
  }
  Json list = ask_once(info, "projects");
  ASSERT_TRUE(list["ok"].is_array()) << list.dump();
  EXPECT_EQ(list["ok"].size(), 1u);
  EXPECT_EQ(list["ok"][0]["path"], proj);
}

TEST_F(EngineEdges, FilesArePrivateAndAStopLeavesNoJournal) {
  EXPECT_EQ(path_mode_bits(dir.path()), 0700u);
  EXPECT_EQ(path_mode_bits(dir.file("tollivane.db")), 0600u);
  EXPECT_EQ(path_mode_bits(dir.file("engine.json")), 0600u);
  fs::create_directories(dir.file("kept"));
  ASSERT_TRUE(ask_once(info, "project_add", {{"path", dir.file("kept")}}).contains("ok"));
  ASSERT_TRUE(fs::exists(dir.file("tollivane.db-wal")));
  EXPECT_EQ(path_mode_bits(dir.file("tollivane.db-wal")), 0600u);

  ASSERT_EQ(engine->stop(), 0);
  const std::string wal = dir.file("tollivane.db-wal");
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  // The project is in the database file itself.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir.file("tollivane.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM projects WHERE path=?1", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_text(st, 1, dir.file("kept").c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST(EngineEdgesStart, AnOpenDataFolderIsMadePrivate) {
  test::TempDir dir;
  const std::string data = dir.file("data");
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  auto engine = test::EngineProcess::start(data);
  ASSERT_TRUE(engine && engine->wait_ready());
  EXPECT_EQ(path_mode_bits(data), 0700u);
  EXPECT_EQ(path_mode_bits(data + "/tollivane.db"), 0600u);
  engine->stop();
}

TEST(EngineEdgesStart, AStrangerOnTheOldPortDoesNotStopANewEngine) {
  test::TempDir dir;
  // A dead engine's file, its port now held by a program that answers like an engine.
  test::ForeignServer squatter(R"({"hello":true,"pid":1})"
                               "\n");
  ASSERT_TRUE(engine_json_write(dir.path(), EngineInfo{1, squatter.port(), "old-token", std::nullopt}));
  auto engine = test::EngineProcess::start(dir.path(), {}, dir.file("stderr.txt"));
  ASSERT_TRUE(engine);
  auto ready = engine->wait_ready();
  ASSERT_TRUE(ready) << "the engine left, believing one ran";
  EXPECT_NE(ready->port, squatter.port());
  // Its process (pid 1) does not run this program: the stranger is not even dialled.
  EXPECT_EQ(squatter.accepted(), 0);
  EXPECT_NE(test::read_file(dir.file("stderr.txt"))
                .find("engine.json names port " + std::to_string(squatter.port()) + " and process 1, but that process does not run this program"),
            std::string::npos);
  EXPECT_TRUE(ask_once(*ready, "projects").contains("ok"));
  engine->stop();
}

TEST(EngineEdgesStart, AStartThatCannotMakeItsFolderSaysWhyOnStandardError) {
  test::TempDir dir;
  test::write_file(dir.file("plain"), "a file, not a folder");
  // Under a plain file no folder can be made, whoever runs the test.
  const std::string data = dir.file("plain/data");
  auto engine = test::EngineProcess::start(data, {}, dir.file("stderr.txt"));
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->wait_exit(), 1);
  std::string said = test::read_file(dir.file("stderr.txt"));
  EXPECT_NE(said.find("the engine did not start: cannot create " + data), std::string::npos) << said;
}

}  // namespace
}  // namespace tv
