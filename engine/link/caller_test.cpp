#include "engine/link/caller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "engine/base/random.h"
#include "engine/link/engine_file.h"
#include "platform/net.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lines from a socket, for the stand-in engine.
class RawLines {
 public:
  explicit RawLines(platform::SocketHandle s) : s_(s) {}
  std::optional<std::string> next() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      auto n = platform::socket_read(s_, chunk, sizeof chunk);
      if (!n || *n == 0) return std::nullopt;
      buf_.append(chunk, *n);
    }
  }

 private:
  platform::SocketHandle s_;
  std::string buf_;
};

// One connection as the stand-in engine sees it.
struct FakeConn {
  platform::OwnedSocket socket;
  std::mutex write_lock;
  void send(const std::string& line) {
    std::lock_guard lk(write_lock);
    (void)platform::socket_send_all(socket.get(), line + "\n");
  }
  void close() { platform::socket_shutdown(socket.get()); }
};

// A small engine on 127.0.0.1 that writes engine.json into the data folder, checks the
// token, answers the hello with a line the test chooses and hands request lines to the
// test's handler (on the connection's thread, one line after the other).
class FakeEngine {
 public:
  // The first line for a hello; empty: close without a word.
  using HelloFn = std::function<std::string(const Json& hello)>;
  using RequestFn = std::function<void(FakeConn& conn, const Json& request)>;

  FakeEngine(std::string data_dir, HelloFn hello, RequestFn handle)
      : data_dir_(std::move(data_dir)), hello_(std::move(hello)), handle_(std::move(handle)) {
    token_ = uuid_v4_text() + uuid_v4_text();
    auto l = platform::tcp_listen_loopback(0);
    EXPECT_TRUE(l) << l.error().display();
    listener_ = std::move(*l);
    port_ = *platform::socket_local_port(listener_.get());
    write_engine_json(token_);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FakeEngine() {
    platform::socket_shutdown(listener_.get());
    accept_thread_.join();
    close_all();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(lock_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  void write_engine_json(const std::string& token) {
    test::write_file(data_dir_ + "/engine.json", fmt::format(R"({{"pid":{},"port":{},"token":"{}","listens":null}})",
                                                             getpid(), port_, token));
  }

  // Shuts every connection down (the engine going away).
  void close_all() {
    std::lock_guard lk(lock_);
    for (auto& c : conns_) c->close();
  }

  std::vector<std::string> hellos() {
    std::lock_guard lk(lock_);
    return hellos_;
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(lock_);
    return requests_;
  }
  int connections() {
    std::lock_guard lk(lock_);
    return int(conns_.size());
  }
  const std::string& token() const { return token_; }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      auto s = platform::socket_accept(listener_.get());
      if (!s) return;
      auto conn = std::make_shared<FakeConn>();
      conn->socket = std::move(*s);
      std::lock_guard lk(lock_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] { serve(*conn); });
    }
  }

  void serve(FakeConn& conn) {
    RawLines lines(conn.socket.get());
    auto first = lines.next();
    if (!first) return;
    {
      std::lock_guard lk(lock_);
      hellos_.push_back(*first);
    }
    auto hello = json_parse_strict(*first);
    if (!hello || !hello->is_object() || hello->value("token", "") != token_) return conn.close();
    std::string answer = hello_(*hello);
    if (answer.empty()) return conn.close();
    conn.send(answer);
    auto a = json_parse(answer);
    if (!a || !a->is_object() || a->find("hello") == a->end() || (*a)["hello"] != true) return conn.close();
    while (auto line = lines.next()) {
      {
        std::lock_guard lk(lock_);
        requests_.push_back(*line);
      }
      auto req = json_parse_strict(*line);
      if (req) handle_(conn, *req);
    }
  }

  std::string data_dir_;
  HelloFn hello_;
  RequestFn handle_;
  std::string token_;
  platform::OwnedSocket listener_;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex lock_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> hellos_;
  std::vector<std::string> requests_;
};

// The engine's rules for the hello, with its own range and computer.
FakeEngine::HelloFn engine_hello(uint32_t newest = 1, uint32_t oldest = 1, std::string computer = "c0ffee") {
  return [=](const Json& hello) {
    uint32_t p = hello.value("protocol", 1u);
    Json a = Json::object();
    a["hello"] = true;
    a["pid"] = getpid();
    a["protocol"] = std::min(p, newest);
    a["protocol_newest"] = newest;
    a["protocol_oldest"] = oldest;
    if (!computer.empty()) a["computer"] = {{"id", computer}, {"name", "Desk"}};
    a["can"] = {"runs", "files"};
    a["program"] = {{"version", "0.1.0"}};
    a["relay"] = nullptr;
    return json_dump(a);
  };
}

// Answers "echo" with its args, "push" with a push line before the answer, "refuse" with
// a refusal, "bare" with neither ok nor refused; "hold" is never answered.
void echo_handler(FakeConn& conn, const Json& req) {
  std::string op = req.value("op", "");
  Json id = req["id"];
  if (op == "echo") return conn.send(engine_answer_ok_line(id, json_dump(req["args"])));
  if (op == "push") {
    conn.send(push_line("run", req["args"]));
    conn.send(R"({"push":"pairing"})");
    return conn.send(engine_answer_ok_line(id, "1"));
  }
  if (op == "refuse") return conn.send(engine_answer_refused_line(id, refused_to_json(refused::Busy{})));
  if (op == "bare") return conn.send(json_dump(Json{{"id", id}}));
}

// Records the events that reach a holder's sink.
struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> got;  // name, payload as JSON text

  bool wait_for(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(lock);
    return changed.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
};

EventSink sink_into(std::shared_ptr<Events> events) {
  return [events](std::string_view name, const Json& payload) {
    std::lock_guard lk(events->lock);
    events->got.emplace_back(std::string(name), json_dump(payload));
    events->changed.notify_all();
  };
}

std::string refusal_text_of(const EngineReply& r) { return r ? "answered" : json_dump(r.error()); }

std::string refused_json(const Refused& r) { return json_dump(refused_to_json(r)); }

std::string get_error(std::expected<std::shared_ptr<EngineLink>, Refused> r) {
  return r ? "linked" : refused_json(r.error());
}

struct Fixture : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<LocalEngineConnector> connector = std::make_shared<LocalEngineConnector>(dir.path());
  EngineLinkHolder holder{connector, sink_into(events)};
};

using EngineLinkHello = Fixture;

TEST_F(EngineLinkHello, SendsRangeAndTokenAndKeepsTheAnswer) {
  FakeEngine engine(dir.path(), engine_hello(), echo_handler);
  auto link = engine_link_get(holder, false);
  ASSERT_TRUE(link) << refused_json(link.error());
  ASSERT_EQ(engine.hellos().size(), 1u);
  EXPECT_EQ(engine.hellos()[0], R"({"protocol":1,"protocol_oldest":1,"token":")" + engine.token() + "\"}");

  const HostHelloAnswer& a = (*link)->answer;
  EXPECT_TRUE(a.hello);
  EXPECT_EQ(a.pid, uint32_t(getpid()));
  EXPECT_EQ(a.computer, (HostComputer{"c0ffee", "Desk"}));
  EXPECT_EQ(a.can, (std::vector<std::string>{"runs", "files"}));
  EXPECT_EQ(json_dump(a.program.get()), R"({"version":"0.1.0"})");
  EXPECT_FALSE(a.relay);

  // The live link is handed out again without a second connection.
  auto again = engine_link_get(holder, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), link->get());
  EXPECT_EQ(engine.connections(), 1);
  (*link)->shutdown();
}

TEST_F(EngineLinkHello, WrongTokenIsClosedWithoutAWord) {
  FakeEngine engine(dir.path(), engine_hello(), echo_handler);
  engine.write_engine_json("not-the-token");
  EXPECT_EQ(get_error(engine_link_get(holder, false)),
            refused_json(Refused::engine_gone("it is not running (the engine did not accept the secret)")));
}

TEST_F(EngineLinkHello, NoEngineFileAndNoStarter) {
  EXPECT_EQ(get_error(engine_link_get(holder, false)),
            refused_json(Refused::engine_gone("it is not running (no engine has written where it is)")));
  // With start allowed, the missing starter is the reason; engine_ask never fails.
  auto r = engine_ask(holder, "ping", Json::object());
  EXPECT_EQ(refusal_text_of(r), refused_json(Refused::engine_gone("this engine is not started from here")));
}

TEST_F(EngineLinkHello, FirstLinesAndWhatTheCallerMakesOfThem) {
  struct Case {
    const char* name;
    uint32_t caller_newest, caller_oldest;
    std::optional<std::string> expected_computer;
    std::string first_line;
    std::string result;  // "linked" or the refusal's JSON
  } cases[] = {
      {"only protocol named", 1, 1, {}, R"({"hello":true,"pid":9,"protocol":1})", "linked"},
      {"engine too new", 1, 1, {}, R"({"hello":true,"protocol":1,"protocol_newest":3,"protocol_oldest":2})",
       refused_json(refused::UpdateNeeded{"caller"})},
      {"engine too old", 3, 2, {}, R"({"hello":true,"protocol":1,"protocol_newest":1,"protocol_oldest":1})",
       refused_json(refused::UpdateNeeded{"engine"})},
      {"engine newer, ranges meet", 2, 1, {}, R"({"hello":true,"protocol":2,"protocol_newest":5,"protocol_oldest":2})",
       "linked"},
      {"engine refuses, names side", 1, 1, {}, R"({"hello":false,"update":"engine","pid":4})",
       refused_json(refused::UpdateNeeded{"engine"})},
      {"engine refuses, no side", 1, 1, {}, R"({"hello":false})",
       refused_json(Refused::engine_gone("it is not running (the engine did not accept the secret)"))},
      {"another computer", 1, 1, "mine", R"({"hello":true,"computer":{"id":"other","name":"Lab"}})",
       refused_json(refused::WrongComputer{"mine", "other"})},
      {"no computer named", 1, 1, "mine", R"({"hello":true})", "linked"},
      {"nulls count as absent", 1, 1, "mine",
       R"({"hello":true,"computer":null,"update":null,"program":null,"relay":null,"extra":[1]})", "linked"},
      {"the expected computer", 1, 1, "mine", R"({"hello":true,"computer":{"id":"mine","name":"Desk"}})", "linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    auto conn = std::make_shared<LocalEngineConnector>(folder.path());
    EngineLinkHolder h(conn, sink_into(events));
    h.protocol_range_set(c.caller_newest, c.caller_oldest);
    h.expected_computer_set(c.expected_computer);
    FakeEngine engine(folder.path(), [&](const Json&) { return c.first_line; }, echo_handler);
    auto link = engine_link_get(h, false);
    EXPECT_EQ(get_error(link), c.result);
    EXPECT_TRUE(engine.hellos().at(0).starts_with(
        fmt::format(R"({{"protocol":{},"protocol_oldest":{},"token":)", c.caller_newest, c.caller_oldest)))
        << engine.hellos().at(0);
    if (link) (*link)->shutdown();
  }
}

TEST_F(EngineLinkHello, UnreadableFirstLinesAreNotConnected) {
  const char* lines[] = {"not json", R"({"hello":true} x)", R"([1])", R"({"hello":"yes"})", R"({"pid":-1})",
                         R"({"pid":4294967296})", R"({"computer":{"id":"a"}})", R"({"can":[1]})"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    test::TempDir folder;
    EngineLinkHolder h(std::make_shared<LocalEngineConnector>(folder.path()), sink_into(events));
    FakeEngine engine(folder.path(), [&](const Json&) { return std::string(line); }, echo_handler);
    auto link = engine_link_get(h, false);
    ASSERT_FALSE(link);
    auto j = refused_to_json(link.error());
    EXPECT_EQ(j["code"], "engine_gone");
    EXPECT_TRUE(j["reason"].get<std::string>().starts_with(
        "it is not running (the engine's first line could not be read: "))
        << j["reason"];
  }
}

using EngineLinkCall = Fixture;

TEST_F(EngineLinkCall, AnswersRefusalsAndIdsAcrossReconnection) {
  FakeEngine engine(dir.path(), engine_hello(), echo_handler);
  holder.expected_computer_set("c0ffee");
  auto link = engine_link_get(holder, false);
  ASSERT_TRUE(link);

  auto r = engine_call(holder, **link, "echo", *json_parse_strict(R"({"a":[1,"x"]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(json_dump(*r), R"({"a":[1,"x"]})");
  r = engine_call(holder, **link, "refuse", nullptr);
  EXPECT_EQ(refusal_text_of(r), R"({"code":"busy"})");
  r = engine_call(holder, **link, "bare", nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());

  // The engine goes away; the next get connects again and the ids go on counting.
  engine.close_all();
  test::wait_until([&] { return !(*link)->alive.load(); }, 2s);
  EXPECT_FALSE((*link)->alive.load());
  auto link2 = engine_link_get(holder, false);
  ASSERT_TRUE(link2);
  EXPECT_NE(link2->get(), link->get());
  ASSERT_TRUE(engine_call(holder, **link2, "echo", 5));

  auto req = engine.requests();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(req[0], R"({"id":1,"op":"echo","args":{"a":[1,"x"]},"for":"c0ffee"})");
  EXPECT_EQ(req[1], R"({"id":2,"op":"refuse","args":null,"for":"c0ffee"})");
  EXPECT_EQ(req[3], R"({"id":4,"op":"echo","args":5,"for":"c0ffee"})");
  (*link2)->shutdown();
}

TEST_F(EngineLinkCall, EngineWithoutComputerGetsRequestsWithoutFor) {
  FakeEngine engine(dir.path(), engine_hello(1, 1, ""), echo_handler);
  holder.expected_computer_set("mine");
  auto link = engine_link_get(holder, false);
  ASSERT_TRUE(link);
  ASSERT_TRUE(engine_call(holder, **link, "echo", 1));
  EXPECT_EQ(engine.requests().at(0), R"({"id":1,"op":"echo","args":1})");
  (*link)->shutdown();
}

TEST_F(EngineLinkCall, AnswersOutOfOrderFindTheirCallers) {
  // The engine keeps "first" until "second" arrives, then answers "second" before it.
  std::mutex m;
  std::optional<Json> held;
  FakeEngine engine(dir.path(), engine_hello(), [&](FakeConn& conn, const Json& req) {
    std::lock_guard lk(m);
    if (req["op"] == "first") {
      held = req;
      return;
    }
    conn.send(engine_answer_ok_line(req["id"], R"("for second")"));
    conn.send(engine_answer_ok_line((*held)["id"], R"("for first")"));
  });
  auto link = engine_link_get(holder, false);
  ASSERT_TRUE(link);
  EngineReply first;
  std::thread t([&] { first = engine_call(holder, **link, "first", nullptr); });
  test::wait_until([&] { return !engine.requests().empty(); }, 5s);
  auto second = engine_call(holder, **link, "second", nullptr);
  t.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, "for first");
  EXPECT_EQ(*second, "for second");
  (*link)->shutdown();
}

TEST_F(EngineLinkCall, WaitersFailAtOnceWhenTheLinkEnds) {
  FakeEngine engine(dir.path(), engine_hello(), [](FakeConn&, const Json&) {});
  // The reader thread fails the waiters first and calls the lost-link action after them,
  // so the count is awaited, not read as soon as the callers return.
  struct Lost {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
  };
  auto lost = std::make_shared<Lost>();
  holder.on_lost_set([lost] {
    std::lock_guard lk(lost->lock);
    ++lost->count;
    lost->changed.notify_all();
  });
  auto link = engine_link_get(holder, false);
  ASSERT_TRUE(link);

  std::vector<EngineReply> replies(3);
  std::vector<std::thread> callers;
  auto start = Clock::now();
  for (auto& r : replies) callers.emplace_back([&] { r = engine_call(holder, **link, "hold", nullptr); });
  test::wait_until([&] { return engine.requests().size() >= 3; }, 5s);
  engine.close_all();
  for (auto& t : callers) t.join();
  EXPECT_LT(Clock::now() - start, 10s);  // the limit is 90 s
  for (auto& r : replies) EXPECT_EQ(refusal_text_of(r), refused_json(Refused::engine_gone("no answer")));
  {
    std::unique_lock lk(lost->lock);
    EXPECT_TRUE(lost->changed.wait_for(lk, 10s, [&] { return lost->count > 0; }));
    EXPECT_EQ(lost->count, 1);
  }
  EXPECT_TRUE((*link)->waiters.empty());

  // A call on the dead link does not wait for its limit either.
  auto late_start = Clock::now();
  EXPECT_EQ(refusal_text_of(engine_call(holder, **link, "hold", nullptr)),
            refused_json(Refused::engine_gone("no answer")));
  EXPECT_LT(Clock::now() - late_start, 5s);
}

TEST_F(EngineLinkCall, PushesReachTheSink) {
  FakeEngine engine(dir.path(), engine_hello(), echo_handler);
  auto link = engine_link_get(holder, false);
  ASSERT_TRUE(link);
  auto r = engine_call(holder, **link, "push", *json_parse_strict(R"({"run":3})"));
  ASSERT_TRUE(r);
  // Pushes are read before the answer on the same reader, so they are there already.
  std::lock_guard lk(events->lock);
  ASSERT_EQ(events->got.size(), 2u);
  EXPECT_EQ(events->got[0].first, "run");
  EXPECT_EQ(events->got[0].second, R"({"push":"run","data":{"run":3}})");
  EXPECT_EQ(events->got[1].first, "pairing");
  EXPECT_EQ(events->got[1].second, R"({"push":"pairing"})");
  (*link)->shutdown();
}

TEST_F(EngineLinkCall, PushWithoutTextNameIsTakenByItsId) {
  FakeEngine engine(dir.path(), engine_hello(), [](FakeConn& conn, const Json& req) {
    conn.send(json_dump(Json{{"push", 5}, {"id", req["id"]}, {"ok", "by id"}}));
  });
  auto link = engine_link_get(holder, false);
  ASSERT_TRUE(link);
  auto r = engine_call(holder, **link, "x", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "by id");
  std::lock_guard lk(events->lock);
  EXPECT_TRUE(events->got.empty());
  (*link)->shutdown();
}

TEST_F(EngineLinkCall, TimeLimitAndALateAnswerDropped) {
  // "slow" is answered only after the caller gave up; bad ids are sent along to be ignored.
  std::mutex m;
  std::optional<Json> slow;
  FakeEngine engine(dir.path(), engine_hello(), [&](FakeConn& conn, const Json& req) {
    std::lock_guard lk(m);
    if (req["op"] == "slow") {
      slow = req;
      return;
    }
    conn.send(R"({"id":-1,"ok":"negative"})");
    conn.send(R"({"id":)" + json_dump(req["id"]) + R"(.5,"ok":"fraction"})");
    if (slow) conn.send(engine_answer_ok_line((*slow)["id"], R"("late")"));
    conn.send(engine_answer_ok_line(req["id"], R"("own")"));
  });
  auto link = engine_link_get(holder, false);
  ASSERT_TRUE(link);
  auto start = Clock::now();
  auto r = engine_call_within(holder, **link, "slow", nullptr, 200ms);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(refusal_text_of(r), refused_json(Refused::engine_gone("no answer")));
  EXPECT_TRUE((*link)->waiters.empty());

  r = engine_call(holder, **link, "next", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "own");
  EXPECT_TRUE((*link)->alive.load());
  (*link)->shutdown();
}

TEST(EngineLinkCallWait, LimitByOperation) {
  struct Case {
    const char* op;
    std::chrono::seconds wait;
  } cases[] = {{"mail_gap_fill", 180s}, {"tool_files_draft", 300s}, {"mail_gap", 90s}, {"", 90s}, {"ping", 90s}};
  for (const auto& c : cases) EXPECT_EQ(engine_call_wait(c.op), c.wait) << c.op;
}

using EngineLinkStart = Fixture;

TEST_F(EngineLinkStart, TwoCallersCauseOneStart) {
  std::atomic<int> starts = 0;
  std::mutex m;
  std::unique_ptr<FakeEngine> engine;
  std::thread starting;
  auto conn = std::make_shared<LocalEngineConnector>(dir.path(), [&]() -> Result<void> {
    ++starts;
    // The engine comes up a little later, as a real one does.
    starting = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      std::lock_guard lk(m);
      engine = std::make_unique<FakeEngine>(dir.path(), engine_hello(), echo_handler);
    });
    return {};
  });
  EngineLinkHolder h(conn, sink_into(events));

  std::expected<std::shared_ptr<EngineLink>, Refused> a = std::unexpected(Refused(refused::Busy{}));
  auto b = a;
  std::thread ta([&] { a = engine_link_get(h, true); });
  std::thread tb([&] { b = engine_link_get(h, true); });
  ta.join();
  tb.join();
  starting.join();
  ASSERT_TRUE(a) << refused_json(a.error());
  ASSERT_TRUE(b) << refused_json(b.error());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(engine->connections(), 1);

  auto r = engine_ask(h, "echo", "hi");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hi");
  EXPECT_EQ(starts.load(), 1);
  (*a)->shutdown();
}

TEST_F(EngineLinkStart, StartFailuresBecomeEngineGone) {
  auto failing = std::make_shared<LocalEngineConnector>(
      dir.path(), []() -> Result<void> { return fail("the program file could not be read"); });
  EngineLinkHolder h1(failing, sink_into(events));
  EXPECT_EQ(get_error(engine_link_get(h1, true)),
            refused_json(Refused::engine_gone("the program file could not be read")));

  std::atomic<int> starts = 0;
  auto silent = std::make_shared<LocalEngineConnector>(dir.path(), [&]() -> Result<void> {
    ++starts;
    return {};
  });
  EngineLinkHolder h2(silent, sink_into(events));
  auto start = Clock::now();
  EXPECT_EQ(get_error(engine_link_get_within(h2, true, 300ms)),
            refused_json(Refused::engine_gone("it was started and did not answer within 15 seconds")));
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(starts.load(), 1);

  // Without permission to start, nothing is started.
  EXPECT_EQ(get_error(engine_link_get(h2, false)),
            refused_json(Refused::engine_gone("it is not running (no engine has written where it is)")));
  EXPECT_EQ(starts.load(), 1);
}

TEST_F(EngineLinkStart, LinkRequestSaysNothingWhenTheEngineIsAway) {
  std::atomic<int> starts = 0;
  auto conn = std::make_shared<LocalEngineConnector>(dir.path(), [&]() -> Result<void> {
    ++starts;
    return {};
  });
  EngineLinkHolder h(conn, sink_into(events));
  EXPECT_FALSE(engine_link_request(h, "ping", nullptr));
  EXPECT_EQ(starts.load(), 0);

  {
    FakeEngine other(dir.path(), engine_hello(1, 1, "other"), echo_handler);
    h.expected_computer_set("mine");
    auto r = engine_link_request(h, "ping", nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(refusal_text_of(*r), refused_json(refused::WrongComputer{"mine", "other"}));
  }
  test::TempDir second;
  FakeEngine mine(second.path(), engine_hello(1, 1, "mine"), echo_handler);
  EngineLinkHolder h3(std::make_shared<LocalEngineConnector>(second.path()), sink_into(events));
  auto r = engine_link_request(h3, "echo", 7);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 7);
  h3.slot->shutdown();
}

// A connector whose writes fail: the link is marked dead and the waiter removed.
class BrokenWriteConnector : public EngineConnector {
 public:
  Result<EngineStream> connect(const Json&) override {
    ++connects;
    auto closed = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    EngineStream s;
    s.answer = R"({"hello":true})";
    s.write = [](std::string_view) -> Result<void> { return fail("Broken pipe"); };
    s.read_line = [closed, done]() -> Result<std::optional<std::string>> {
      std::unique_lock lk(closed->first);
      closed->second.wait(lk, [&] { return *done; });
      return std::optional<std::string>();
    };
    s.shutdown = [closed, done] {
      std::lock_guard lk(closed->first);
      *done = true;
      closed->second.notify_all();
    };
    return s;
  }
  Result<void> start() override { return fail("no"); }
  std::atomic<int> connects = 0;
};

TEST(EngineLinkWrite, FailedWriteMarksTheLinkDead) {
  auto conn = std::make_shared<BrokenWriteConnector>();
  EngineLinkHolder h(conn, [](std::string_view, const Json&) {});
  auto link = engine_link_get(h, false);
  ASSERT_TRUE(link);
  auto r = engine_call(h, **link, "x", nullptr);
  EXPECT_EQ(refusal_text_of(r), refused_json(Refused::engine_gone("Broken pipe")));
  EXPECT_FALSE((*link)->alive.load());
  EXPECT_TRUE((*link)->waiters.empty());
  auto next = engine_link_get(h, false);
  ASSERT_TRUE(next);
  EXPECT_NE(next->get(), link->get());
  EXPECT_EQ(conn->connects.load(), 2);
  (*link)->shutdown();
  (*next)->shutdown();
}

}  // namespace
}  // namespace tv
