// The engine as a real process: its address file, one engine per data folder, the runs a
// killed engine left open, an orderly stop on SIGTERM and a port now held by another server.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/link/caller.h"
#include "engine/link/engine_file.h"
#include "engine/store/db.h"
#include "platform/net.h"
#include "tests/support/engine_process.h"
#include "tests/support/foreign_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Dials the engine named by the folder's engine.json and gives its hello answer.
std::optional<Json> hello_answer(const std::string& data) {
  auto info = engine_json_read(data);
  if (!info) return std::nullopt;
  auto stream = local_engine_dial(*info, engine_hello_build(1, 1));
  if (!stream) return std::nullopt;
  auto answer = json_parse_strict(stream->answer);
  stream->shutdown();
  if (!answer) return std::nullopt;
  return *answer;
}

TEST(EngineProcess, PublishesItsAddressAndStopsInOrderOnTerm) {
  test::TempDir dir;
  std::string data = dir.file("nested/data");
  auto engine = test::EngineProcess::start(data);
  ASSERT_TRUE(engine);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info);

  EXPECT_EQ(mode_of(data), 0700);
  EXPECT_EQ(mode_of(data + "/engine.json"), 0600);
  EXPECT_EQ(info->pid, static_cast<uint32_t>(engine->pid()));
  EXPECT_EQ(info->token.size(), 72u);
  EXPECT_EQ(info->listens, std::nullopt);
  std::string text = test::read_file(data + "/engine.json");
  EXPECT_TRUE(text.starts_with("{\"pid\":" + std::to_string(engine->pid()) + ",\"port\":")) << text;
  EXPECT_TRUE(text.ends_with(",\"listens\":null}")) << text;

  // It answers a hello with its token on 127.0.0.1 at that port.
  auto answer = hello_answer(data);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("hello", false), true) << answer->dump();
  EXPECT_EQ(answer->value("pid", 0u), static_cast<uint32_t>(engine->pid()));

  EXPECT_EQ(engine->stop(), 0);
  EXPECT_FALSE(fs::exists(data + "/engine.json"));
  EXPECT_FALSE(fs::exists(data + "/engine-error.txt"));
}

TEST(EngineProcess, SecondEngineForTheFolderLeavesQuietly) {
  test::TempDir dir;
  auto first = test::EngineProcess::start(dir.path());
  ASSERT_TRUE(first);
  auto info = first->wait_ready();
  ASSERT_TRUE(info);

  auto second = test::EngineProcess::start(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(10s), 0);
  EXPECT_EQ(engine_json_read(dir.path()), info);
  EXPECT_FALSE(fs::exists(dir.file("engine-error.txt")));
  EXPECT_TRUE(first->running());
  EXPECT_EQ(first->stop(), 0);
}

TEST(EngineProcess, RunsLeftOpenByAKilledEngineAreClosedAtTheNextStart) {
  test::TempDir dir;
  auto killed = test::EngineProcess::start(dir.path());
  ASSERT_TRUE(killed);
  ASSERT_TRUE(killed->wait_ready());
  {
    auto db = db_open(dir.file("tollivane.db"));
    ASSERT_TRUE(db);
    auto c = (*db)->lock();
    const char* insert =
        "INSERT INTO runs(id, provider, cwd, mode, cli_path, state, error, started_at) "
        "VALUES(?1, 'claude', '/p', 'stream', '/bin/x', ?2, ?3, '2026-01-01T00:00:00.000Z')";
    ASSERT_TRUE(c->run(insert, int64_t{1}, "ready", ""));
    ASSERT_TRUE(c->run(insert, int64_t{2}, "working", ""));
    ASSERT_TRUE(c->run(insert, int64_t{3}, "working", "the program crashed"));
  }
  killed->kill_hard();
  // The killed engine's file stays behind and names a port nobody answers on any more.
  ASSERT_TRUE(engine_json_read(dir.path()));

  auto next = test::EngineProcess::start(dir.path());
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->wait_ready());
  EXPECT_EQ(next->stop(), 0);

  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db);
  auto c = (*db)->lock();
  auto st = c->prepare("SELECT id, state, error, ended_at IS NOT NULL FROM runs ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::tuple<int64_t, std::string, std::string, int64_t>> rows;
  while (st->step().value_or(false)) rows.emplace_back(st->int64(0), st->text(1), st->text(2), st->int64(3));
  EXPECT_EQ(rows, (decltype(rows){{1, "ended", "", 1},
                                  {2, "lost", "the studio closed while this session was running", 1},
                                  {3, "lost", "the program crashed", 1}}));
}

TEST(EngineProcess, TwoStartedTogetherLeaveExactlyOneRunning) {
  test::TempDir dir;
  auto a = test::EngineProcess::start(dir.path());
  auto b = test::EngineProcess::start(dir.path());
  ASSERT_TRUE(a && b);
  std::optional<EngineInfo> info;
  test::wait_until([&] { return (info = engine_json_read(dir.path())).has_value(); }, 15s, 20ms);
  ASSERT_TRUE(info);
  auto& winner = info->pid == static_cast<uint32_t>(a->pid()) ? a : b;
  auto& loser = info->pid == static_cast<uint32_t>(a->pid()) ? b : a;
  EXPECT_EQ(loser->wait_exit(12s), 0);
  EXPECT_TRUE(winner->running());
  EXPECT_EQ(winner->stop(), 0);
}

TEST(EngineProcess, FailedStartWritesTheErrorFile) {
  test::TempDir dir;
  // A folder where the database file should be: the database cannot be opened.
  fs::create_directories(dir.file("tollivane.db/inside"));
  auto engine = test::EngineProcess::start(dir.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->wait_exit(), 1);
  std::string error = test::read_file(dir.file("engine-error.txt"));
  EXPECT_NE(error.find("tollivane.db"), std::string::npos) << error;
  EXPECT_FALSE(error.ends_with("\n"));
  EXPECT_FALSE(fs::exists(dir.file("engine.json")));
}

TEST(EngineProcess, APortHeldByAnotherServerDoesNotBlockTheStart) {
  for (std::string reply : {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", ""}) {
    test::TempDir dir;
    test::ForeignServer squatter(reply);
    ASSERT_TRUE(engine_json_write(dir.path(), EngineInfo{1, squatter.port(), "stale", std::nullopt}));
    auto engine = test::EngineProcess::start(dir.path());
    ASSERT_TRUE(engine);
    auto info = engine->wait_ready(8s);
    ASSERT_TRUE(info) << "reply: " << reply;
    EXPECT_NE(info->port, squatter.port());
    // The file's process is not this program's: the port is never dialled, so the old
    // token never reaches what holds it now.
    EXPECT_EQ(squatter.accepted(), 0);
    EXPECT_EQ(engine->stop(), 0);
  }
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// A request for this very computer is served here; one for another computer is refused.
TEST(EngineProcess, RequestsForThisComputerAreServedHere) {
  test::TempDir dir;
  auto engine = test::EngineProcess::start(dir.path());
  ASSERT_TRUE(engine);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info);
  auto stream = local_engine_dial(*info, engine_hello_build(1, 1));
  ASSERT_TRUE(stream) << stream.error().display();
  auto hello = json_parse_strict(stream->answer);
  ASSERT_TRUE(hello);
  std::string self = (*hello)["computer"].value("id", "");
  ASSERT_EQ(self.size(), 16u) << hello->dump();

  auto ask = [&](const Json& request) -> Json {
    EXPECT_TRUE(stream->write(json_dump(request) + "\n"));
    auto line = stream->read_line();
    EXPECT_TRUE(line && *line);
    auto answer = json_parse_strict(line && *line ? **line : std::string("null"));
    return answer ? *answer : Json();
  };
  Json here = ask({{"id", 1}, {"for", self}, {"op", "no_such_op"}, {"args", Json::object()}});
  EXPECT_EQ(here["refused"].value("code", ""), "not_yet_built") << here.dump();
  Json there = ask({{"id", 2}, {"for", "0123456789abcdef"}, {"op", "no_such_op"}, {"args", Json::object()}});
  EXPECT_EQ(there.value("id", 0), 2) << there.dump();
  EXPECT_NE(there["refused"].value("code", ""), "not_yet_built") << there.dump();
  stream->shutdown();
  EXPECT_EQ(engine->stop(), 0);
}

}  // namespace
}  // namespace tv
