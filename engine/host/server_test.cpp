#include "engine/host/server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/host/connection.h"
#include "engine/core/context.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/engine_process.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
constexpr const char* kToken = "0123456789abcdef-token";

// The text of exactly one line: fails the test unless `text` is one line ended by "\n".
std::string text_of_line(const std::string& text) {
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_FALSE(text.empty() || text.back() != '\n') << text;
  return text.empty() ? text : text.substr(0, text.size() - 1);
}

// A caller on the loopback link.
class Client {
 public:
  explicit Client(uint16_t port) {
    auto s = platform::tcp_connect_loopback(port, 5000);
    EXPECT_TRUE(s) << s.error().display();
    if (s) socket_ = std::move(*s);
  }
  // Sends bytes; a server that already closed is no failure here.
  void send(std::string_view bytes) { (void)platform::socket_send_all(socket_.get(), bytes); }
  void send_json(const Json& value) { send(json_dump(value) + "\n"); }
  void hello(Json extra = Json::object()) {
    extra["token"] = kToken;
    send_json(extra);
  }

  // The next line without its "\n"; absent at the end of the stream or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }
  Json json_line(std::chrono::milliseconds limit = 10s) {
    auto l = line(limit);
    EXPECT_TRUE(l) << "no line came";
    if (!l) return nullptr;
    auto j = json_parse_strict(*l);
    EXPECT_TRUE(j) << *l;
    return j ? *j : Json(nullptr);
  }
  // Everything until the server closes; absent when it does not close within `limit`.
  std::optional<std::string> rest(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_)
      if (!fill(deadline) && !ended_) return std::nullopt;
    return std::exchange(buffer_, {});
  }

 private:
  // Reads once; false at the end of the stream or the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(socket_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  platform::OwnedSocket socket_;
  std::string buffer_;
  bool ended_ = false;
};

class HostServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TOLLIVANE_HOST_TRACE");
    ctx = std::make_shared<EngineContext>();
    ctx->db = dir.db();
    ctx->data = dir.path();
    ctx->connections = std::make_shared<HostConnList>();
  }
  void TearDown() override {
    // The accept loop lets go of its socket before the next test starts its own.
    EXPECT_TRUE(stop->stop_and_wait(std::chrono::seconds(5)));
    ::unsetenv("TOLLIVANE_HOST_TRACE");
  }

  void start(HostLinkSetup setup = {}) {
    setup.token = kToken;
    setup.data = dir.path();
    auto listener = platform::tcp_listen_loopback(0);
    ASSERT_TRUE(listener) << listener.error().display();
    auto p = platform::socket_local_port(listener->get());
    ASSERT_TRUE(p);
    port = *p;
    auto started = host_listener_start(ctx, std::move(*listener), std::move(setup), stop);
    ASSERT_TRUE(started) << started.error().display();
  }

  // A studio whose hello was accepted.
  std::unique_ptr<Client> studio() {
    auto c = std::make_unique<Client>(port);
    c->hello();
    Json answer = c->json_line();
    EXPECT_EQ(answer.value("hello", false), true) << answer.dump();
    return c;
  }

  std::vector<std::pair<std::string, std::string>> app_events() {
    std::vector<std::pair<std::string, std::string>> rows;
    auto c = ctx->db->lock();
    auto st = c->query("SELECT kind, body FROM app_events ORDER BY id");
    while (st && st->step().value_or(false)) rows.emplace_back(st->text(0), st->text(1));
    return rows;
  }

  // Waits until the list holds `n` connections.
  bool listed(size_t n) {
    return test::wait_until([&] { return ctx->connections->size() == n; }, 5s);
  }

  test::TempDb dir;
  std::shared_ptr<EngineContext> ctx;
  AcceptStop stop = std::make_shared<AcceptControl>();
  uint16_t port = 0;
};

TEST_F(HostServer, HelloOfAStudioIsAnsweredWithTheEnginesFacts) {
  start();
  Client c(port);
  c.hello();  // no role, no protocol: a studio speaking protocol 1
  auto line = c.line();
  ASSERT_TRUE(line);
  auto answer = json_parse_strict(*line);
  ASSERT_TRUE(answer) << *line;

  std::vector<std::string> keys;
  for (auto& [k, v] : answer->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hello", "pid", "protocol", "protocol_newest", "protocol_oldest",
                                            "computer", "can", "program", "relay"}));
  EXPECT_EQ((*answer)["hello"], true);
  EXPECT_EQ((*answer)["pid"], static_cast<uint32_t>(::getpid()));
  EXPECT_EQ((*answer)["protocol"], 1);
  EXPECT_EQ((*answer)["protocol_newest"], 1);
  EXPECT_EQ((*answer)["protocol_oldest"], 1);
  auto id = device_id_get(*ctx->db);
  ASSERT_TRUE(id);
  EXPECT_EQ((*answer)["computer"], computer_json(*id, device_name_get(*ctx->db)));
  EXPECT_EQ((*answer)["can"], Json::parse(R"(["sessions","project_memory_v1","run","awake","vault","console",)"
                                          R"("notices","api","lines"])"));
  EXPECT_EQ((*answer)["program"], build_info_json());
  EXPECT_TRUE((*answer)["relay"].is_null());
  EXPECT_TRUE(listed(1));
}

TEST_F(HostServer, AgentEngineListsDutiesAndItsRelay) {
  HostLinkSetup setup;
  setup.agent = true;
  setup.computer_id = "c0ffee";
  setup.relay = "relay:relay.example:47700/room";
  start(setup);
  Client c(port);
  c.hello(Json{{"protocol", "2"}, {"protocol_oldest", -1}});  // neither counts: both 1
  Json answer = c.json_line();
  EXPECT_EQ(answer["protocol"], 1);
  EXPECT_EQ(answer["can"].back(), "duties");
  EXPECT_EQ(answer["computer"]["id"], "c0ffee");
  EXPECT_EQ(answer["relay"], "relay:relay.example:47700/room");
}

TEST_F(HostServer, HelloWithoutTheRightTokenIsClosedWithoutAWord) {
  start();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"wrong token", R"({"token":"0123456789abcdef-tokeN"})" "\n"},
      {"longer token", R"({"token":"0123456789abcdef-token!"})" "\n"},
      {"token not a text", R"({"token":12})" "\n"},
      {"no token", R"({"role":"hook"})" "\n"},
      {"empty line", "\n"},
      {"not JSON", "hello engine\n"},
      {"not UTF-8", "{\"token\":\"0123456789abcdef-token\",\"x\":\"\xff\"}\n"},
      {"array", "[\"0123456789abcdef-token\"]\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port);
    c.send(tc.bytes);
    auto rest = c.rest();
    ASSERT_TRUE(rest) << "the connection stayed open";
    EXPECT_EQ(*rest, "");
  }
  EXPECT_EQ(ctx->connections->size(), 0u);
}

TEST_F(HostServer, HelloWithoutItsLineEndIsUsedOnceTheWaitIsOver) {
  start();
  Client c(port);
  c.send(std::string(R"({"token":")") + kToken + "\"}");
  auto began = std::chrono::steady_clock::now();
  Json answer = c.json_line(15s);
  EXPECT_EQ(answer.value("hello", false), true);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);
}

TEST_F(HostServer, HelloTrickledByteByByteIsCutAtTheWholeLinesDeadline) {
  start();
  Client c(port);
  std::string hello = std::string(R"({"token":")") + kToken + "\"}\n";
  // One byte a second: each read is quick, the whole line is not.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (char ch : hello) {
      if (done) break;
      c.send(std::string(1, ch));
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  auto began = std::chrono::steady_clock::now();
  auto rest = c.rest(15s);
  done = true;
  sender.join();
  ASSERT_TRUE(rest) << "the connection stayed open";
  EXPECT_EQ(*rest, "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
}

TEST_F(HostServer, PastTheCapOfWaitingHellosTheOldestIsClosed) {
  HostLinkSetup setup;
  setup.hello_waits = std::make_shared<HelloWaitList>(3);
  auto waits = setup.hello_waits;
  start(std::move(setup));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<Client>(port));
    silent.back()->send("{");
  }
  test::wait_until([&] { return waits->size() >= 3; }, 5s);
  ASSERT_EQ(waits->size(), 3u);
  // A fourth waiting connection closes the first; the others stay.
  Client fourth(port);
  fourth.send("{");
  auto first = silent[0]->rest(5s);
  ASSERT_TRUE(first) << "the oldest stayed open";
  EXPECT_EQ(*first, "");
  EXPECT_FALSE(silent[1]->line(200ms));
  EXPECT_EQ(waits->size(), 3u);
  // A studio with the token is still served (its arrival closes the next oldest), and
  // leaves the list once its hello is read.
  auto s = studio();
  EXPECT_EQ(waits->size(), 2u);
}

// The threads of this process, as the system counts them.
size_t threads_now() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Callers far past the caps: each one linked, up to the cap of linked connections, holds its
// threads; every other one reads the busy line and is closed, without a thread of its own
// kept. Once they have gone, a new studio is served as before.
TEST_F(HostServer, ConnectionsPastTheCapsReadABusyLineAndTakeNoThread) {
  constexpr size_t kCallers = 2000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kCallers * 2) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kCallers * 3);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < kCallers + 600) GTEST_SKIP() << "this system allows too few open files";
  HostLinkSetup setup;
  auto tally = setup.tally = std::make_shared<ConnectionTally>();
  const size_t before = threads_now();
  start(std::move(setup));
  // Each linked studio holds its reader and its writer; the accept thread is one more. A
  // connection thread that has finished is still listed by the system until it has wound
  // down (slowly under the sanitizers), so up to one more round of them is allowed: without
  // the caps the 2,000 callers would hold 2,000 threads and more.
  const size_t most = before + 1 + 2 * kConnectionsMost + kLiveConnectionsMost;
  size_t highest = 0;
  std::vector<std::unique_ptr<Client>> callers;
  for (size_t i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<Client>(port));
    callers.back()->hello();
    if (i % 25 == 0) highest = std::max(highest, threads_now());
  }
  size_t linked = 0, busy = 0;
  for (auto& c : callers) {
    auto line = c->line(10s);
    ASSERT_TRUE(line) << "a caller got no line";
    if (*line == std::string_view(kBusyLine).substr(0, kBusyLine.size() - 1)) {
      ++busy;
      EXPECT_EQ(c->rest(5s), "") << "a refused connection stayed open";
    } else {
      EXPECT_EQ(json_parse_strict(*line).value_or(Json()).value("hello", false), true) << *line;
      ++linked;
    }
    highest = std::max(highest, threads_now());
  }
  EXPECT_EQ(linked, kLiveConnectionsMost);
  EXPECT_EQ(busy, kCallers - kLiveConnectionsMost);
  EXPECT_EQ(tally->live(), kLiveConnectionsMost);
  EXPECT_LE(highest, most);
  EXPECT_TRUE(listed(kLiveConnectionsMost));

  callers.clear();
  ASSERT_TRUE(listed(0));
  test::wait_until([&] { return tally->served() == 0; }, 5s);
  EXPECT_EQ(tally->served(), 0u);
  auto again = studio();
  EXPECT_EQ(tally->live(), 1u);
}

// Callers that never finish their hello fill the places of served connections; the next
// one reads the busy line from the accept thread itself, which starts no thread for it.
TEST_F(HostServer, PastTheCapOfServedConnectionsTheAcceptThreadRefuses) {
  HostLinkSetup setup;
  auto tally = setup.tally = std::make_shared<ConnectionTally>(3, 2);
  start(std::move(setup));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(port));
  test::wait_until([&] { return tally->served() >= 3; }, 5s);
  ASSERT_EQ(tally->served(), 3u);
  const size_t threads = threads_now();
  Client fourth(port);
  fourth.hello();
  EXPECT_EQ(fourth.rest(5s), std::string(kBusyLine));
  EXPECT_EQ(threads_now(), threads);
  EXPECT_EQ(tally->served(), 3u);
  // Once one of them leaves, a studio is served again.
  silent.pop_back();
  test::wait_until([&] { return tally->served() <= 2; }, 5s);
  auto s = studio();
  EXPECT_EQ(tally->live(), 1u);
}

TEST_F(HostServer, RequestLinePastTheLimitIsRefusedAndSkipped) {
  start();
  auto c = studio();
  std::string huge = R"({"id":1,"op":"ping","args":")" + std::string(kRequestLineLimit, 'x') + "\"}\n";
  std::thread sender([&] { c->send(huge + R"({"id":2,"op":"nope"})" "\n"); });
  Json refused = c->json_line(60s);
  sender.join();
  EXPECT_EQ(refused["id"], nullptr);
  EXPECT_EQ(refused["refused"]["code"], "bad_request");
  EXPECT_EQ(refused["refused"]["reason"], kRequestTooLong);
  Json next = c->json_line();
  EXPECT_EQ(next["id"], 2);
}

TEST_F(HostServer, HelloLongerThanTheCapIsClosed) {
  start();
  Client c(port);
  // The right token, but the line runs past 1 MiB before its end.
  std::string hello = std::string(R"({"token":")") + kToken + R"(","pad":")" + std::string(kHelloLimit, 'x') + "\"}\n";
  std::thread sender([&] { c.send(hello); });
  auto rest = c.rest();
  sender.join();
  ASSERT_TRUE(rest) << "the connection stayed open";
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(ctx->connections->size(), 0u);
}

TEST_F(HostServer, HelloJustUnderTheCapIsAccepted) {
  start();
  Client c(port);
  std::string head = std::string(R"({"token":")") + kToken + R"(","pad":")";
  c.send(head + std::string(kHelloLimit - head.size() - 2, 'x') + "\"}\n");
  EXPECT_EQ(c.json_line().value("hello", false), true);
}

TEST_F(HostServer, ProtocolOutsideTheEnginesRangeGetsTheUpdateAnswer) {
  start();
  struct Case {
    Json hello;
    const char* update;
    const char* row;
  } cases[] = {
      {Json{{"protocol", 0}}, "caller", R"({"update":"caller","caller":[1,0],"engine":[1,1]})"},
      {Json{{"protocol", 5}, {"protocol_oldest", 2}}, "engine", R"({"update":"engine","caller":[2,5],"engine":[1,1]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.update);
    Client c(port);
    c.hello(tc.hello);
    Json answer = c.json_line();
    std::vector<std::string> keys;
    for (auto& [k, v] : answer.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"hello", "update", "pid", "protocol_newest", "protocol_oldest", "computer"}));
    EXPECT_EQ(answer["hello"], false);
    EXPECT_EQ(answer["update"], tc.update);
    EXPECT_EQ(answer["protocol_newest"], 1);
    EXPECT_EQ(answer["protocol_oldest"], 1);
    // No request loop follows: the connection ends.
    auto rest = c.rest();
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
    auto rows = app_events();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().first, "protocol");
    EXPECT_EQ(rows.back().second, tc.row);
  }
  EXPECT_EQ(app_events().size(), 2u);
  EXPECT_EQ(ctx->connections->size(), 0u);
}

TEST_F(HostServer, RequestLinesAreAnsweredAndBadOnesRefusedWithTheLinkKept) {
  start();
  auto c = studio();
  c->send("[1]\n");
  EXPECT_EQ(c->line(), R"({"id":null,"refused":{"code":"bad_request","reason":"a request is an object"}})");

  c->send("not json at all\n");
  Json bad = c->json_line();
  EXPECT_TRUE(bad["id"].is_null());
  EXPECT_EQ(bad["refused"]["code"], "bad_request");
  EXPECT_TRUE(bad["refused"]["reason"].is_string());
  EXPECT_FALSE(bad["refused"]["reason"].get<std::string>().empty());

  // A blank line gets no answer; "\r\n" ends a line like "\n".
  c->send("   \n");
  c->send(R"({"id":7,"op":"frobnicate","args":{}})" "\r\n");
  EXPECT_EQ(c->line(), R"({"id":7,"refused":{"code":"not_yet_built","what":"request 'frobnicate'"}})");

  c->send(R"({"id":"a","args":{}})" "\n");
  EXPECT_EQ(c->line(), R"({"id":"a","refused":{"code":"not_yet_built","what":"request ''"}})");
  c->send(R"({"op":"projects_list"})" "\n");
  EXPECT_EQ(c->line(), R"({"id":null,"refused":{"code":"not_yet_built","what":"request 'projects_list'"}})");
  EXPECT_EQ(ctx->connections->size(), 1u);
}

TEST_F(HostServer, ClosingTheLinkTakesTheConnectionOffTheList) {
  start();
  {
    auto a = studio();
    auto b = studio();
    EXPECT_TRUE(listed(2));
  }
  EXPECT_TRUE(listed(0));
}

TEST_F(HostServer, NonUtf8RequestEndsOnlyThatConnection) {
  start();
  auto a = studio();
  auto b = studio();
  a->send("{\"id\":1,\"op\":\"\xc3\x28\"}\n");
  auto rest = a->rest();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
  b->send(R"({"id":2,"op":"x"})" "\n");
  EXPECT_EQ(b->json_line()["id"], 2);
}

TEST_F(HostServer, RequestWhoseThreadCannotStartIsStillAnswered) {
  HostLinkSetup setup;
  setup.thread_start = [](std::string name, std::function<void()> body) -> Result<void> {
    if (name == "host-request") return fail("Resource temporarily unavailable");
    return thread_start_detached(std::move(name), std::move(body));
  };
  start(setup);
  auto c = studio();
  c->send(R"({"id":9,"op":"projects_list","args":{}})" "\n");
  Json answer = c->json_line();
  EXPECT_EQ(answer["id"], 9);
  EXPECT_EQ(answer["refused"]["code"], "bad_request");
  EXPECT_EQ(answer["refused"]["reason"],
            "the engine could not start a thread for this request: Resource temporarily unavailable");
}

TEST_F(HostServer, RequestsPilingUpForOneRunAreRefusedPastTheLimit) {
  // The first request of run 5 is held in its lane's thread, so every later one waits.
  std::mutex held_lock;
  std::vector<std::function<void()>> held;
  HostLinkSetup setup;
  setup.thread_start = [&](std::string name, std::function<void()> body) -> Result<void> {
    if (name == "host-request") {
      std::lock_guard g(held_lock);
      held.push_back(std::move(body));
      return {};
    }
    return thread_start_detached(std::move(name), std::move(body));
  };
  start(setup);
  auto c = studio();
  const int sent = 300;
  std::string lines;
  for (int i = 1; i <= sent; ++i) lines += R"({"id":)" + std::to_string(i) + R"(,"op":"x","args":{"run":5}})" "\n";
  c->send(lines);
  // 256 wait; the rest are refused at once, in order, under their own ids.
  for (int i = 257; i <= sent; ++i) {
    Json answer = c->json_line();
    EXPECT_EQ(answer["id"], i);
    EXPECT_EQ(answer["refused"]["reason"], "too many requests of this connection wait for their run");
  }
  // Once the lane runs, the waiting ones are answered and the lane takes requests again.
  std::function<void()> lane;
  {
    std::lock_guard g(held_lock);
    ASSERT_EQ(held.size(), 1u);
    lane = std::move(held.front());
  }
  std::thread runner(lane);
  for (int i = 1; i <= 256; ++i) EXPECT_EQ(c->json_line()["id"], i);
  runner.join();
  c->send(R"({"id":900,"op":"x","args":{"run":5}})" "\n");
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard g(held_lock);
        if (held.size() != 2u) return false;
        lane = std::move(held.back());
        return true;
      },
      10s, 5ms))
      << "the second lane never started";
  std::thread again(lane);
  EXPECT_EQ(c->json_line()["id"], 900);
  again.join();
}

TEST_F(HostServer, HookCallerGetsOkAndStudiosHearOfKeptEvents) {
  std::atomic<int64_t> to_keep{0};
  std::atomic<int> all_runs_changed{0};
  HostLinkSetup setup;
  setup.hook_ingest = [&] { return to_keep.load(); };
  setup.run_changed = [&](int64_t run) {
    if (run == 0) ++all_runs_changed;
  };
  start(setup);
  auto s = studio();

  for (int64_t kept : {0, 3}) {
    SCOPED_TRACE(kept);
    to_keep = kept;
    Client hook(port);
    hook.hello(Json{{"role", "hook"}});
    auto rest = hook.rest();
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "{\"ok\":true}\n");
  }
  // Only the second hook call kept events; the studio's next line after a request shows
  // that nothing came before the push.
  EXPECT_EQ(s->line(), R"({"push":"hooks","run":0})");
  s->send(R"({"id":1,"op":"x"})" "\n");
  EXPECT_EQ(s->json_line()["id"], 1);
  EXPECT_EQ(all_runs_changed.load(), 1);
  // The hook caller was never listed as a studio.
  EXPECT_EQ(ctx->connections->size(), 1u);
}

TEST_F(HostServer, HelperCallerGetsOneAnswerAndIsClosed) {
  HostLinkSetup setup;
  setup.helpers.ticket_of_run = [](int64_t run) -> std::optional<std::string> {
    return run == 5 ? std::optional<std::string>("ticket-5") : std::nullopt;
  };
  start(setup);
  Client c(port);
  c.hello(Json{{"role", "helper"}, {"verb", "list"}, {"run", 5}, {"ticket", "ticket-6"}});
  auto rest = c.rest();
  ASSERT_TRUE(rest);
  auto answer = json_parse_strict(text_of_line(*rest));
  ASSERT_TRUE(answer) << *rest;
  EXPECT_EQ(*answer, (Json{{"ok", false}, {"say", std::string(kHelperUnknownSession)}}));
  EXPECT_EQ(ctx->connections->size(), 0u);
}

TEST_F(HostServer, TraceHasItsLinesAndNoArgumentValues) {
  ::setenv("TOLLIVANE_HOST_TRACE", "", 1);
  start();
  {
    auto c = studio();
    c->send(R"({"id":1,"op":"vault_put","args":{"name":"mail","secret":"hunter2-very-secret","n":5}})" "\n");
    EXPECT_EQ(c->json_line()["id"], 1);
  }
  ASSERT_TRUE(listed(0));
  std::string path = dir.file("host-trace.log");
  std::string text;
  test::wait_until([&] {
    text = test::read_file(path);
    return text.find(" left\n") != std::string::npos;
  }, 2s);
  EXPECT_NE(text.find(" conn 1 came\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"( conn 1 asked {"id":1,"op":"vault_put","args":{"name":"***","secret":"***","n":5}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" conn 1 left\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("mail"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostServer, NoTraceFileWithoutTheVariable) {
  start();
  {
    auto c = studio();
    c->send(R"({"id":1,"op":"x"})" "\n");
    EXPECT_EQ(c->json_line()["id"], 1);
  }
  ASSERT_TRUE(listed(0));
  EXPECT_FALSE(std::filesystem::exists(dir.file("host-trace.log")));
}

TEST(HostServerEngine, RealEngineProcessAnswersTheHello) {
  test::TempDir dir;
  auto engine = test::EngineProcess::start(dir.path());
  ASSERT_TRUE(engine);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info) << "the engine did not publish engine.json";

  {
    auto s = platform::tcp_connect_loopback(info->port, 5000);
    ASSERT_TRUE(s) << s.error().display();
    std::string hello = json_dump(Json{{"token", info->token}}) + "\n";
    ASSERT_TRUE(platform::socket_send_all(s->get(), hello));
    (void)platform::socket_receive_timeout(s->get(), 10000);
    std::string got;
    char buf[4096];
    while (got.find('\n') == std::string::npos) {
      auto n = platform::socket_read(s->get(), buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0) << "no hello answer";
      got.append(buf, *n);
    }
    auto answer = json_parse_strict(got.substr(0, got.find('\n')));
    ASSERT_TRUE(answer) << got;
    EXPECT_EQ((*answer)["hello"], true);
    EXPECT_EQ((*answer)["pid"], static_cast<uint32_t>(engine->pid()));
    EXPECT_EQ((*answer)["protocol"], 1);
  }
  {
    // The same engine closes a caller with the wrong token without a word.
    Client c(info->port);
    c.send(R"({"token":"not-the-token"})" "\n");
    auto rest = c.rest();
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
  }
  engine->stop();
}

}  // namespace
}  // namespace tv
