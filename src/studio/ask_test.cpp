// The ask road against a stand-in engine on loopback and a real database.
#include "src/studio/ask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "src/studio/engine_ops.h"
#include "tests/support/fake_engine.h"
#include "tests/support/studio_engine.h"

namespace tv {
namespace {

using test::FakeEngine;
using test::StudioEngine;

TEST(EngineOps, HoldsTheTableInOrder) {
  auto ops = engine_ops();
  ASSERT_EQ(ops.size(), 341u);
  EXPECT_EQ(ops.front(), "pictures_state");
  EXPECT_EQ(ops.back(), "marketing_ads_remove");
  EXPECT_TRUE(engine_op_listed("studio_install_report"));
  for (std::string_view not_listed : {"", "Computers", "computers ", "projects", "live", "ask"})
    EXPECT_FALSE(engine_op_listed(not_listed)) << not_listed;
}

TEST(AskRoute, AnotherComputerGetsTheAskEnvelope) {
  StudioEngine s;
  FakeEngine engine(s.dir.path(), s.engine->computer_id);
  engine.answer_set("ask", {{"ok", Json::array({1, 2})}});
  Json args = {{"hidden", true}};
  auto out = ask_route(*s.engine, Json("far-1"), "projects", args);
  EXPECT_TRUE(out.answered);
  EXPECT_EQ(out.json, "[1,2]");
  auto request = engine.request_wait("ask");
  ASSERT_TRUE(request);
  EXPECT_EQ(json_dump((*request)["args"]), R"({"computer":"far-1","op":"projects","args":{"hidden":true}})");
}

TEST(AskRoute, ThisComputerInEveryFormRunsHere) {
  StudioEngine s;
  FakeEngine engine(s.dir.path(), s.engine->computer_id);
  const Json computers[] = {Json(nullptr), Json(""), Json(7), Json(s.engine->computer_id), Json::array()};
  for (const Json& c : computers) {
    auto out = ask_route(*s.engine, c, "projects", Json::object());
    EXPECT_TRUE(out.answered) << json_dump(c) << " " << out.json;
    EXPECT_EQ(out.json, "[]") << json_dump(c);
  }
  EXPECT_TRUE(engine.requests().empty());
}

TEST(AskRoute, EngineOperationsAndUnclaimedNamesGoToTheEngine) {
  StudioEngine s;
  FakeEngine engine(s.dir.path(), s.engine->computer_id);
  engine.answer_set("computers", {{"ok", "listed"}});
  engine.answer_set("frobnicate", {{"refused", {{"code", "brand_new_kind"}, {"x", 1}}}});
  auto listed = ask_route(*s.engine, Json(), "computers", Json::object());
  EXPECT_EQ(listed.json, R"("listed")");
  // A refusal of a kind this build does not know passes unchanged.
  auto unknown = ask_route(*s.engine, Json(), "frobnicate", Json(nullptr));
  EXPECT_FALSE(unknown.answered);
  EXPECT_EQ(unknown.json, R"({"code":"brand_new_kind","x":1})");
}

TEST(AskRoute, LiveWithoutAnEngineIsEmptyAndStartsNothing) {
  StudioEngine s;
  auto out = ask_route(*s.engine, Json(), "live", Json::object());
  EXPECT_TRUE(out.answered);
  EXPECT_EQ(out.json, "[]");
  EXPECT_EQ(s.starts->load(), 0);
}

TEST(AskRoute, WithoutAnEngineOthersStartOneAndTellTheFailure) {
  StudioEngine s;
  auto out = ask_route(*s.engine, Json(), "computers", Json::object());
  EXPECT_FALSE(out.answered);
  EXPECT_EQ(out.json, R"({"code":"engine_gone","reason":"no engine is started in this test"})");
  EXPECT_EQ(s.starts->load(), 1);
}

TEST(AskPayload, NotAnObjectIsTheEmptyNameForTheEngine) {
  StudioEngine s;
  FakeEngine engine(s.dir.path(), s.engine->computer_id);
  auto out = ask_payload_route(*s.engine, Json("nonsense"));
  EXPECT_TRUE(out.answered);
  auto request = engine.request_wait("");
  ASSERT_TRUE(request);
  EXPECT_TRUE((*request)["args"].is_null());
}

TEST(CarryFileRead, RefusesWhatIsNotAFileAndStopsAtTheLimit) {
  test::TempDir dir;
  test::write_file(dir.file("exact"), std::string(100, 'a'));
  test::write_file(dir.file("over"), std::string(101, 'a'));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::optional<size_t> size;
    std::string error;
  } cases[] = {
      {dir.file("exact"), 100, ""},
      {dir.file("over"), std::nullopt, "0 MB is too much to carry to another computer"},
      // A pipe would block a reader for ever and a folder is no file.
      {dir.file("fifo"), std::nullopt, "it is not a regular file"},
      {dir.path(), std::nullopt, "it is not a regular file"},
      {dir.file("missing"), std::nullopt, "No such file or directory"},
      // Its size reads 0 but it holds more: the reading stops past the limit.
      {"/proc/self/status", std::nullopt, "0 MB is too much to carry to another computer"},
  };
  for (const auto& c : cases) {
    auto r = carry_file_read(c.path, 100);
    if (c.size) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r->size(), *c.size);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
  test::write_file(dir.file("big"), std::string(kCarryLimit + 1, 'b'));
  auto big = carry_file_read(dir.file("big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "64 MB is too much to carry to another computer");
}

TEST(AttachPaths, CarriesEachFileInOrderAndWritesEachFailure) {
  StudioEngine s;
  FakeEngine engine(s.dir.path(), s.engine->computer_id);
  engine.answer_set("ask", {{"refused", {{"code", "storage"}, {"reason", "full"}}}});
  test::write_file(s.dir.file("a.txt"), "hello");
  Json args = {{"folder", "/p"}, {"paths", {s.dir.file("a.txt"), s.dir.file("gone.txt")}}, {"project_paths", 1}};
  auto out = ask_route(*s.engine, Json("far-1"), "attach_paths", args);
  ASSERT_TRUE(out.answered);
  Json list = Json::parse(out.json);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(json_dump(list[0]), "{\"path\":\"" + s.dir.file("a.txt") +
                                    R"(","attachment":null,"error":"{\"code\":\"storage\",\"reason\":\"full\"}"})");
  EXPECT_EQ(list[1]["error"], "No such file or directory");
  auto request = engine.request_wait("ask");
  ASSERT_TRUE(request);
  EXPECT_EQ(json_dump((*request)["args"]),
            R"({"computer":"far-1","op":"attach_bytes","args":{"folder":"/p","name":"a.txt","data":"aGVsbG8="}})");
  EXPECT_EQ(engine.requests().size(), 1u);

  for (const Json& bad : {Json::object(), Json({{"paths", "x"}}), Json({{"paths", {1}}})})
    EXPECT_EQ(ask_route(*s.engine, Json("far-1"), "attach_paths", bad).json, "[]");
}

}  // namespace
}  // namespace tv
