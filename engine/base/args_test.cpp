#include "engine/base/args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tv {
namespace {

struct AnswerCase {
  const char* name;
  std::string text;
  const char* model;   // expected dump of model_answer_json, or nullptr for none
  const char* answer;  // expected dump of answer_json_value, or nullptr for none
};

std::string dump_or_none(const std::optional<Json>& v) { return v ? v->dump() : "<none>"; }

TEST(AnswerJson, BothReadersOverTypicalAnswers) {
  const AnswerCase cases[] = {
      {"bare object with blanks", "\n  {\"a\": 1}\n\t ", R"({"a":1})", R"({"a":1})"},
      {"prose then json fence", "Here it is:\n```json\n{\"a\": 2}\n```\n", R"({"a":2})", R"({"a":2})"},
      {"python fence", "```python\n{\"a\": 3}\n```", R"({"a":3})", R"({"a":3})"},
      {"list is no object", "[1, 2, 3]", nullptr, nullptr},
      {"two objects", "{\"a\": 1} and then {\"b\": 2}", nullptr, nullptr},
      {"one-line fence", "```{\"a\": 4}```", R"({"a":4})", R"({"a":4})"},
      {"crlf fence", "Sure\r\n```json\r\n{\"a\": 5}\r\n```\r\n", R"({"a":5})", R"({"a":5})"},
      {"prose around object", "I think {\"ok\": true} is right", R"({"ok":true})", R"({"ok":true})"},
      {"nothing", "no json here", nullptr, nullptr},
      {"empty", "", nullptr, nullptr},
      {"braces reversed", "} oops {", nullptr, nullptr},
      // With fences, answer_json_value never looks outside them.
      {"object outside fence", "{\"x\": 1}\n```\nnot json\n```", R"({"x":1})", nullptr},
      {"second fence holds object", "```\nnope\n```\ntext\n```json\n{\"b\": 7}\n```", R"({"b":7})", R"({"b":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_or_none(model_answer_json(c.text)), c.model ? c.model : "<none>");
    EXPECT_EQ(dump_or_none(answer_json_value(c.text)), c.answer ? c.answer : "<none>");
  }
}

TEST(AnswerJson, KeysKeepTheirOrder) {
  auto v = model_answer_json(R"({"z": 1, "a": 2, "m": 3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(AnswerJson, FencedBlock) {
  const std::pair<std::string, std::string> cases[] = {
      {"  plain  ", "plain"},
      {"x\n```js\n  body \n```\ny", "body"},
      {"```{\"a\":1}```", "```{\"a\":1}```"},       // needs line ends
      {"```\nfirst\n```\n```\nsecond\n```", "first"},
      {"````\nfour\n```", "four"},                  // a fence may start one backtick in
      {"```json x\nbody\n```", "```json x\nbody\n```"},  // the language word is letters only
      {"```\nunclosed", "```\nunclosed"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text_fenced_block(in), want) << in;
}

TEST(AnswerJson, ObjectSpanAndStringField) {
  EXPECT_EQ(dump_or_none(text_json_object_span("say {\"a\": [1]} ok")), R"({"a":[1]})");
  EXPECT_FALSE(text_json_object_span("no braces"));
  EXPECT_FALSE(text_json_object_span("{ not json }"));

  Json o = Json::parse(R"({"s": "text", "n": 3, "z": null})");
  EXPECT_EQ(json_str_field(o, "s"), "text");
  EXPECT_EQ(json_str_field(o, "n"), "");
  EXPECT_EQ(json_str_field(o, "z"), "");
  EXPECT_EQ(json_str_field(o, "missing"), "");
  EXPECT_EQ(json_str_field(Json::array({"s"}), "s"), "");
}

TEST(Args, IdReader) {
  struct Case {
    const char* args;
    std::optional<int64_t> want;
  } cases[] = {
      {R"({"id": -4})", -4},
      {R"({"id": 9223372036854775807})", INT64_MAX},
      {R"({"id": -9223372036854775808})", INT64_MIN},
      {R"({"id": 9223372036854775808})", std::nullopt},
      {R"({"id": 4.0})", std::nullopt},
      {R"({"id": "4"})", std::nullopt},
      {R"({"id": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([4])", std::nullopt},
      {R"(4)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json_arg_id(Json::parse(c.args));
    if (c.want) {
      ASSERT_TRUE(r) << c.args;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().reason, "the request does not say `id`");
    }
  }
}

TEST(Args, ProjectRef) {
  auto a = request_project_ref(Json::parse(R"({"project_id": 7})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->computer, "");
  EXPECT_EQ(a->project_id, 7);

  auto b = request_project_ref(Json::parse(R"({"project_id": 7, "computer": 12})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->computer, "");

  auto c = request_project_ref(Json::parse(R"({"project_id": 8, "computer": "desk"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->computer, "desk");
  EXPECT_EQ(c->project_id, 8);

  for (const char* bad : {R"({"computer": "desk"})", R"({"project_id": "7"})", R"({"project_id": 1.5})", "null"}) {
    auto r = request_project_ref(Json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().reason, "the request does not say `project_id`");
  }
}

}  // namespace
}  // namespace tv
