#include "engine/host/trace.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "engine/base/json.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(HostTrace, AskedLineMasksTheArgumentsAndKeepsTheShape) {
  struct Case {
    const char* line;
    const char* trace;
  } cases[] = {
      {R"({"id":3,"op":"vault_put","args":{"key":"sk-live-123","deep":[{"x":"y"},7,true,null]}})",
       R"(asked {"id":3,"op":"vault_put","args":{"key":"***","deep":[{"x":"***"},7,true,null]}})"},
      {R"({"id":"7","op":"x","args":"a secret text"})", R"(asked {"id":"7","op":"x","args":"***"})"},
      // Keys other than id, op and for are masked as well.
      {R"({"id":1,"op":"x","password":"pw"})", R"(asked {"id":1,"op":"x","password":"***"})"},
      {R"({"id":1,"op":"x","for":"c1"})", R"(asked {"id":1,"op":"x","for":"c1"})"},
      // A line that is no request object is only measured.
      {R"(["sk-live-123"])", "asked (not a request object, 15 bytes)"},
      {"op=secret", "asked (not a request object, 9 bytes)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(host_trace_asked(tc.line), tc.trace) << tc.line;
}

TEST(HostTrace, AskedLineOfTheDeepestRequestIsMasked) {
  std::string deep = R"({"id":1,"op":"x","args":)";
  for (size_t i = 1; i < kJsonDepthLimit; ++i) deep += "[";
  deep += "\"secret\"";
  for (size_t i = 1; i < kJsonDepthLimit; ++i) deep += "]";
  deep += "}";
  std::string asked = host_trace_asked(deep);
  EXPECT_TRUE(asked.starts_with(R"(asked {"id":1,"op":"x","args":[[[)")) << asked;
  EXPECT_EQ(asked.find("secret"), std::string::npos);
}

TEST(HostTrace, AskedLineKeepsEightyCharactersNotBytes) {
  std::string op(200, 'o');
  std::string line = R"({"id":1,"op":")" + op + "\"}";
  std::string asked = host_trace_asked(line);
  EXPECT_EQ(asked, "asked " + line.substr(0, 80));

  // Two-byte characters: 80 of them are 160 bytes.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  std::string line2 = R"({"id":1,"op":")" + wide + "\"}";
  std::string asked2 = host_trace_asked(line2);
  std::string head = R"({"id":1,"op":")";
  EXPECT_EQ(asked2, "asked " + head + wide.substr(0, 2 * (80 - head.size())));
}

TEST(HostTrace, WritesLinesOnlyWhenOn) {
  test::TempDir dir;
  std::string path = dir.file("host-trace.log");
  host_trace_write(false, dir.path(), 1, "came");
  EXPECT_FALSE(std::filesystem::exists(path));

  host_trace_write(true, dir.path(), 1, "came");
  host_trace_write(true, dir.path(), 4294967296ull, "left");
  std::string text = test::read_file(path);
  std::regex shape(R"(\d\d:\d\d:\d\d\.\d\d\d conn 1 came\n\d\d:\d\d:\d\d\.\d\d\d conn 4294967296 left\n)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(HostTrace, SwitchFollowsThePresenceOfTheVariable) {
  ::unsetenv("TOLLIVANE_HOST_TRACE");
  EXPECT_FALSE(host_trace_on());
  ::setenv("TOLLIVANE_HOST_TRACE", "", 1);
  EXPECT_TRUE(host_trace_on());
  ::unsetenv("TOLLIVANE_HOST_TRACE");
}

}  // namespace
}  // namespace tv
