#include "engine/host/connection.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tv {
namespace {

using namespace std::chrono_literals;

struct Pair {
  int ours = -1;    // handed to the connection
  int theirs = -1;  // the reader on the other end
  Pair(int o, int t) : ours(o), theirs(t) {}
  Pair(const Pair&) = delete;  // a copy would close the reader twice
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    if (theirs >= 0) close(theirs);
  }
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return Pair{fds[0], fds[1]};
}

// A connected loopback TCP pair.
Pair tcp_pair() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = accept(listener, nullptr, nullptr);
  close(listener);
  return Pair{server, client};
}

// Reads until the other end closes, giving up after `limit`. Absent on time-out.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

// The record over one end of a pair: the socket writes, a duplicate shuts down.
std::shared_ptr<HostConn> start(int fd, uint64_t number = 1, std::optional<PeerKey> peer = std::nullopt,
                                const ThreadStarter& starter = nullptr) {
  platform::OwnedSocket writer(fd);
  auto shutdown = platform::socket_duplicate(fd);
  EXPECT_TRUE(shutdown);
  return host_say_start(number, socket_line_writer(std::move(writer)), shutdown ? std::move(*shutdown) : platform::OwnedSocket(),
                        peer, false, starter);
}

TEST(HostConnection, LinesFromManyThreadsArriveWholeAndInOrder) {
  Pair p = socket_pair();
  auto conn = start(p.ours);
  ASSERT_TRUE(conn);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        EXPECT_TRUE(conn_send_line(*conn, R"({"id":)" + std::to_string(i) + R"(,"from":)" + std::to_string(t) +
                                              R"(,"pad":")" + std::string(i % 97, 'x') + R"("})"));
    });
  for (auto& s : senders) s.join();
  // Dropping the connection writes what is queued, then closes the socket.
  conn.reset();
  auto text = read_to_end(p.theirs, 10s);
  ASSERT_TRUE(text);

  std::istringstream in(*text);
  std::map<int, int> next;  // per sender, the next id expected
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    int id = -1, from = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), R"({"id":%d,"from":%d,)", &id, &from), 2) << line;
    EXPECT_EQ(line, R"({"id":)" + std::to_string(id) + R"(,"from":)" + std::to_string(from) + R"(,"pad":")" +
                        std::string(id % 97, 'x') + R"("})");
    EXPECT_EQ(id, next[from]++);
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  EXPECT_EQ(text->back(), '\n');
}

TEST(HostConnection, FullQueueClosesTheConnection) {
  Pair p = socket_pair();
  int small = 4096;
  ASSERT_EQ(setsockopt(p.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto conn = start(p.ours);
  ASSERT_TRUE(conn);

  // A line far larger than the socket's buffers keeps the writer busy until we read.
  ASSERT_TRUE(conn_send_line(*conn, std::string(8 << 20, 'b')));
  char first = 0;
  ASSERT_EQ(read(p.theirs, &first, 1), 1);  // the writer has taken that line
  EXPECT_EQ(first, 'b');

  for (size_t i = 0; i < HostConn::kQueueLines; ++i)
    ASSERT_TRUE(conn_send_line(*conn, "{\"push\":\"tick\"}")) << i;
  EXPECT_TRUE(conn->open());
  EXPECT_FALSE(conn_send_line(*conn, "{\"push\":\"one too many\"}"));
  EXPECT_FALSE(conn->open());
  EXPECT_FALSE(conn_send_line(*conn, "{\"push\":\"later\"}"));

  // The socket was shut down: the reader gets the rest of the big line, then the end,
  // and none of the queued lines.
  auto rest = read_to_end(p.theirs, 10s);
  ASSERT_TRUE(rest) << "the connection was not closed";
  EXPECT_LT(rest->size(), size_t{8 << 20});
  EXPECT_EQ(rest->find("tick"), std::string::npos);
}

TEST(HostConnection, VanishedReaderNeitherCrashesNorBlocks) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "loopback TCP" : "socket pair");
    Pair p = tcp ? tcp_pair() : socket_pair();
    auto conn = start(p.ours);
    ASSERT_TRUE(conn);
    close(p.theirs);
    p.theirs = -1;
    // Writing to the closed peer fails (without a signal); the writer ends, and the next
    // line finds it gone and reports false. Each call returns at once.
    const bool refused = test::wait_until([&] { return !conn_send_line(*conn, "{\"push\":\"anyone\"}"); }, 10s, 1ms);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(conn->open());
    EXPECT_FALSE(conn_send_line(*conn, "{\"push\":\"still\"}"));
  }
}

TEST(HostConnection, WriterThatCannotStartRefusesEveryLineAndEndsTheConnection) {
  Pair p = socket_pair();
  ThreadStarter failing = [](std::string, std::function<void()>) -> Result<void> { return fail("no threads"); };
  auto conn = start(p.ours, 3, std::nullopt, failing);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->open());
  EXPECT_FALSE(conn_send_line(*conn, "{\"push\":\"x\"}"));
  EXPECT_FALSE(conn_send_line(*conn, "{\"push\":\"y\"}"));
  // The connection was shut down: the other end sees it end with nothing written.
  auto rest = read_to_end(p.theirs, 10s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
}

TEST(HostConnection, WriterNamesItselfAfterTheNumber) {
  Pair p = socket_pair();
  std::string seen;
  ThreadStarter spy = [&](std::string name, std::function<void()> body) {
    seen = name;
    return thread_start_detached(std::move(name), std::move(body));
  };
  auto conn = start(p.ours, 42, std::nullopt, spy);
  EXPECT_EQ(seen, "host-say-42");
  EXPECT_EQ(conn->number(), 42u);
  EXPECT_FALSE(conn->phone());
}

TEST(HostConnectionList, RemoveTakesEveryEntryOfTheNumberAndKeepsTheOrder) {
  Pair p1 = socket_pair(), p2 = socket_pair(), p3 = socket_pair(), p4 = socket_pair();
  HostConnList list;
  auto a = start(p1.ours, 1), b = start(p2.ours, 2), b2 = start(p3.ours, 2), c = start(p4.ours, 3);
  for (auto& conn : {a, b, c, b2}) list.add(conn);
  list.remove(2);
  auto left = list.snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->number(), 1u);
  EXPECT_EQ(left[1]->number(), 3u);
  list.remove(99);
  EXPECT_EQ(list.size(), 2u);
}

TEST(HostConnectionList, LocalPushReachesOnlyConnectionsWithoutPeer) {
  Pair local = socket_pair(), far = socket_pair();
  HostConnList list;
  PeerKey key{};
  key[0] = 7;
  list.add(start(local.ours, 1));
  list.add(start(far.ours, 4294967296ull, key));
  local_lines_push(list, "studio");
  lines_push_all(list, "{\"push\":\"all\"}");
  list.remove(1);
  list.remove(4294967296ull);
  EXPECT_EQ(read_to_end(local.theirs, 10s).value_or("?"), "{\"push\":\"studio\"}\n{\"push\":\"all\"}\n");
  EXPECT_EQ(read_to_end(far.theirs, 10s).value_or("?"), "{\"push\":\"all\"}\n");
}

}  // namespace
}  // namespace tv
