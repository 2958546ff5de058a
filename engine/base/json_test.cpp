#include "engine/base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace tv {
namespace {

std::string nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

struct DepthCase {
  const char* name;
  const char* open;
  const char* inner;
  const char* close;
};

TEST(JsonRead, NestingUpToTheLimitReadsAndOneDeeperIsRefused) {
  const DepthCase cases[] = {
      {"arrays", "[", "1", "]"},
      {"objects", "{\"k\":", "1", "}"},
      {"mixed", "[{\"a\":", "null", "}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mixed step opens two levels.
    size_t per_step = std::string_view(c.open).size() > 1 && c.open[0] == '[' ? 2 : 1;
    size_t steps = kJsonDepthLimit / per_step;
    std::string at_limit = nested(steps, c.open, c.inner, c.close);
    std::string deeper = nested(steps + 1, c.open, c.inner, c.close);
    for (auto read : {&json_parse_strict, +[](std::string_view t) { return json_parse(t); }}) {
      auto ok = read(at_limit);
      ASSERT_TRUE(ok) << ok.error().display();
      EXPECT_EQ(json_dump(*ok), at_limit);
      auto refused = read(deeper);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().text.find("nested deeper than"), std::string::npos) << refused.error().text;
    }
  }
}

TEST(JsonRead, VeryDeepInputIsRefusedWithoutExhaustingTheStack) {
  // Tens of thousands of levels: the library's own builder would copy these recursively.
  for (const auto& text : {nested(60000, "[", "", "]"), nested(60000, "{\"a\":", "0", "}"),
                           std::string(120000, '[')}) {
    EXPECT_FALSE(json_parse_strict(text));
    EXPECT_FALSE(json_parse(text));
  }
}

TEST(JsonRead, WideObjectsKeepTheirOrderAndRepeatedKeysFollowTheForm) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(19999 - i) + "\":[" + std::to_string(i) + "]";
  text += "}";
  auto wide = json_parse_strict(text);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->size(), 20000u);
  EXPECT_EQ(wide->begin().key(), "k19999");
  EXPECT_EQ((*wide)["k0"], Json::array({19999}));

  const std::string repeated = R"({"a":1,"b":2,"a":{"c":3}})";
  auto strict = json_parse_strict(repeated);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text, "duplicate key \"a\" in JSON");
  auto lenient = json_parse(repeated);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(json_dump(*lenient), R"({"a":{"c":3},"b":2})");
  // The empty key repeated is a repeat like any other.
  EXPECT_FALSE(json_parse_strict(R"({"":1,"":2})"));
}

TEST(JsonRead, NumbersNulsAndSyntaxErrors) {
  auto v = json_parse_strict(R"([1, -2, 18446744073709551615, 1.0, 2.5e3, "x", true, null])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_unsigned());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_float());

  EXPECT_FALSE(json_parse_strict(std::string("{\"a\":1}\0garbage", 15)));
  EXPECT_FALSE(json_parse_strict("{\"a\":1} 2"));
  EXPECT_FALSE(json_parse_strict(""));

  size_t at = 0;
  auto bad = json_parse("{\n  \"a\": tru }", &at);
  ASSERT_FALSE(bad);
  EXPECT_EQ(at, 13u);
  EXPECT_NE(bad.error().text.find("parse error"), std::string::npos);
  EXPECT_FALSE(json_parse(nested(kJsonDepthLimit + 1, "[", "", "]"), &at));
  EXPECT_EQ(at, 0u);
}

}  // namespace
}  // namespace tv
