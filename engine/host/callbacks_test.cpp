#include "engine/host/callbacks.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <nlohmann/json.hpp>

#include "engine/host/connection.h"

namespace tv {
namespace {

// One studio connection over a socket pair; `theirs` is what the studio reads.
struct Studio {
  std::shared_ptr<HostConn> conn;
  int theirs = -1;
  ~Studio() {
    if (theirs >= 0) ::close(theirs);
  }
  // Everything written once the connection is dropped.
  std::string drain() {
    conn.reset();
    std::string all;
    char buf[4096];
    for (;;) {
      pollfd p{theirs, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(theirs, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
};

std::unique_ptr<Studio> studio(uint64_t number) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto s = std::make_unique<Studio>();
  s->theirs = fds[1];
  auto dup = platform::socket_duplicate(fds[0]);
  s->conn = host_say_start(number, socket_line_writer(platform::OwnedSocket(fds[0])),
                           dup ? std::move(*dup) : platform::OwnedSocket());
  return s;
}

TEST(HostCallbacks, EventSinkPushesToEveryStudio) {
  auto list = std::make_shared<HostConnList>();
  auto a = studio(1), b = studio(2);
  list->add(a->conn);
  list->add(b->conn);
  int refreshed = 0;
  EventSink sink = engine_event_sink(list, [&] { ++refreshed; });
  sink("run-finished", Json{{"run", 4}});
  sink("quiet", Json(nullptr));
  sink("accounts-changed", Json::object());
  list->remove(1);
  list->remove(2);
  std::string want = R"({"push":"run-finished","data":{"run":4}})" "\n"
                     R"({"push":"quiet","data":null})" "\n"
                     R"({"push":"accounts-changed","data":{}})" "\n";
  EXPECT_EQ(a->drain(), want);
  EXPECT_EQ(b->drain(), want);
  EXPECT_EQ(refreshed, 1);
}

TEST(HostCallbacks, EventsWithoutStudiosOrDutiesGoNowhere) {
  auto list = std::make_shared<HostConnList>();
  EventSink sink = engine_event_sink(list);
  sink("accounts-changed", Json(nullptr));  // no duties: only passed on, and nobody listens
  EXPECT_EQ(list->size(), 0u);
}

TEST(HostCallbacks, ComputersChangedSendsNullData) {
  auto list = std::make_shared<HostConnList>();
  auto a = studio(1);
  list->add(a->conn);
  computers_changed_notifier(list)();
  list->remove(1);
  EXPECT_EQ(a->drain(), R"({"push":"computers-changed","data":null})" "\n");
}

TEST(HostCallbacks, MemorySecretsKeepTheLastValueAndForget) {
  MemorySecrets secrets;
  EXPECT_FALSE(secrets.is_system());
  EXPECT_EQ(secrets.read("Tollivane/x").value(), std::nullopt);
  ASSERT_TRUE(secrets.write("Tollivane/x", "one"));
  ASSERT_TRUE(secrets.write("Tollivane/x", "two"));
  EXPECT_EQ(secrets.read("Tollivane/x").value(), std::optional<std::string>("two"));
  EXPECT_TRUE(secrets.remove("Tollivane/x"));
  EXPECT_EQ(secrets.read("Tollivane/x").value(), std::nullopt);
  EXPECT_TRUE(secrets.remove("Tollivane/never"));
}

}  // namespace
}  // namespace tv
