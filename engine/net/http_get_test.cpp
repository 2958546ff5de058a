#include "engine/net/http_get.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/net.h"
#include "tests/support/loopback_http.h"

namespace tv {
namespace {

std::string get_answer(int status, const std::string& reason, const std::string& extra, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

// Serves /size/N (N bytes of 'x'), /missing (404), /hop/N (N redirects, then /size/10),
// /to-file (a redirect to file:), /chunked/N (N bytes without a length).
test::LoopbackHttp get_server() {
  return test::LoopbackHttp([](platform::SocketHandle s, const test::HttpRequest& r) {
    const std::string path = r.path();
    std::string answer;
    if (path.rfind("/size/", 0) == 0) {
      answer = get_answer(200, "OK", "", std::string(std::stoul(path.substr(6)), 'x'));
    } else if (path.rfind("/hop/", 0) == 0) {
      const int left = std::stoi(path.substr(5));
      const std::string next = left <= 1 ? "/size/10" : "/hop/" + std::to_string(left - 1);
      answer = get_answer(302, "Found", "Location: " + next + "\r\n", "");
    } else if (path == "/to-file") {
      answer = get_answer(302, "Found", "Location: file:///etc/passwd\r\n", "");
    } else if (path == "/agent") {
      answer = get_answer(200, "OK", "", r.header("user-agent"));
    } else if (path.rfind("/chunked/", 0) == 0) {
      const std::string body(std::stoul(path.substr(9)), 'y');
      char size[32];
      snprintf(size, sizeof size, "%zx", body.size());
      answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(size) +
               "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      answer = get_answer(404, "Not Found", "", "no such thing");
    }
    return platform::socket_send_all(s, answer).has_value();
  });
}

TEST(HttpGetLimited, BodyUpToTheLimitAndOneByteMore) {
  auto server = get_server();
  struct Case {
    std::string path;
    size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"/size/4096", 4096, true},   {"/size/4097", 4096, false}, {"/size/0", 4096, true},
      {"/chunked/100", 100, true},  {"/chunked/101", 100, false}, {"/size/300000", 262144, false},
  };
  for (const auto& c : cases) {
    const std::string url = server.origin() + c.path;
    auto got = http_get_limited(url, c.limit);
    ASSERT_EQ(got.has_value(), c.ok) << c.path << " " << (got ? "" : got.error());
    if (c.ok) {
      EXPECT_EQ(got->size(), std::stoul(c.path.substr(c.path.rfind('/') + 1))) << c.path;
    } else {
      EXPECT_EQ(got.error(), url + " is longer than " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST(HttpGetLimited, ErrorsNameTheAddress) {
  auto server = get_server();
  const std::string missing = server.origin() + "/missing";
  auto got = http_get_limited(missing, 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind(missing + ": ", 0), 0u) << got.error();
  EXPECT_NE(got.error().find("404"), std::string::npos) << got.error();

  // A closed port, an address that does not parse, a scheme other than http and https.
  for (const std::string& url : {std::string("http://127.0.0.1:1/x"), std::string("not a url"),
                                std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x")}) {
    auto bad = http_get_limited(url, 1000);
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(bad.error().rfind(url + ": ", 0), 0u) << bad.error();
  }
}

TEST(HttpGetLimited, RedirectsAreFollowedOnlyToTheWebAndAtMostFiveTimes) {
  auto server = get_server();
  auto five = http_get_limited(server.origin() + "/hop/5", 1000);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(*five, std::string(10, 'x'));

  const std::string six = server.origin() + "/hop/6";
  auto too_many = http_get_limited(six, 1000);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().rfind(six + ": ", 0), 0u);

  const std::string to_file = server.origin() + "/to-file";
  auto refused = http_get_limited(to_file, 100000);
  ASSERT_FALSE(refused) << "a redirect to a local file was followed";
  EXPECT_EQ(refused.error().rfind(to_file + ": ", 0), 0u);
}

TEST(HttpGetLimited, SendsItsFixedAgentNameAndIgnoresProxies) {
  auto server = get_server();
  // A proxy in the environment that does not exist: the fetch must not go through it.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto got = http_get_limited(server.origin() + "/agent", 1000);
  unsetenv("http_proxy");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "Tollivane/0.1.0");
}

}  // namespace
}  // namespace tv
