#include "engine/hook_setup/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

const std::string kStatusProgram = "C:\\Data\\bin\\tollivane-hook.exe";

TEST(HookStatus, WantIsReadFromAnObjectOrAnArray) {
  struct Case {
    std::string args;
    std::optional<Want> want;
    std::string refusal_part;
  } cases[] = {
      {R"({"want":{"news":true,"guard":false}})", Want{true, false, false}, ""},
      {R"({"want":{"news":false,"guard":true,"status":true,"x":1}})", Want{false, true, true}, ""},
      {R"({"want":[true,true]})", Want{true, true, false}, ""},
      {R"({"want":[false,true,true]})", Want{false, true, true}, ""},
      {R"({"want":{"news":true}})", std::nullopt, "missing field `guard`"},
      {R"({"want":{"news":1,"guard":true}})", std::nullopt, "`news` is number, not a boolean"},
      {R"({"want":[true,true,true,true]})", std::nullopt, "4 elements"},
      {R"({})", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    auto got = want_from_args(Json::parse(c.args));
    if (c.want) {
      ASSERT_TRUE(std::holds_alternative<Want>(got)) << c.args;
      EXPECT_EQ(std::get<Want>(got), *c.want) << c.args;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.args;
      const auto& text = std::get<std::string>(got);
      EXPECT_TRUE(text.starts_with("`want` of the request could not be read: ")) << text;
      EXPECT_NE(text.find(c.refusal_part), std::string::npos) << text;
    }
  }
  EXPECT_EQ(want_to_json(Want{true, false, true}).dump(), R"({"news":true,"guard":false,"status":true})");
}

TEST(HookStatus, CurrentOnlyWithExactlyTheWantedEntries) {
  auto news = hooks_wanted(kStatusProgram, true, false);
  auto guard = hooks_wanted(kStatusProgram, false, true);
  std::vector<HookEntry> all = news;
  all.insert(all.end(), guard.begin(), guard.end());
  EXPECT_TRUE(hooks_current(all, kStatusProgram, false));
  EXPECT_TRUE(hooks_current(all, kStatusProgram, true));

  EXPECT_FALSE(hooks_current(hooks_wanted("D:\\old\\tollivane-hook.exe", true, false), kStatusProgram, false));
  auto one_missing = news;
  one_missing.pop_back();
  EXPECT_FALSE(hooks_current(one_missing, kStatusProgram, false));
  auto one_extra = news;
  one_extra.push_back(news[2]);
  EXPECT_FALSE(hooks_current(one_extra, kStatusProgram, false));
  auto twice = guard;
  twice.push_back(guard[0]);
  EXPECT_FALSE(hooks_current(twice, kStatusProgram, true));

  std::vector<HookEntry> line = {{"StatusLine", std::nullopt, "c:/DATA/bin/TOLLIVANE-HOOK.exe", false}};
  EXPECT_TRUE(status_line_current(line, kStatusProgram));
  EXPECT_FALSE(status_line_current(line, "C:\\Other\\tollivane-hook.exe"));
  EXPECT_FALSE(hooks_need_test(line));
  EXPECT_FALSE(hooks_need_test({}));
  EXPECT_TRUE(hooks_need_test(guard));
}

TEST(HookStatus, TheOwnersStatusLineIsReadAndThePlanIsWrittenAsJson) {
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  test::write_file(path, R"({"statusLine":{"type":"command","command":"mine.sh"}})");
  EXPECT_EQ(status_line_read(path), true);
  test::write_file(path, R"({"statusLine":{"type":"command","command":"/d/tollivane-hook StatusLine"}})");
  EXPECT_EQ(status_line_read(path), false);
  test::write_file(path, "[");
  EXPECT_EQ(status_line_read(path).error().code, "unreadable");

  auto plan = hooks_plan(dir.file("none.json"), "/d/tollivane-hook", Want{false, true, false});
  ASSERT_TRUE(plan);
  Json j = hook_plan_json(*plan);
  EXPECT_TRUE(j["before"].is_null());
  EXPECT_EQ(j["entries"], Json::parse(R"([{"event":"PreToolUse","matcher":"Bash|PowerShell","program":"/d/tollivane-hook","guard":true}])"));
  EXPECT_EQ(j["others"], 0);

  HookTestResult r{true, std::nullopt, 3001, true, "late"};
  EXPECT_EQ(hook_test_json(r).dump(), R"({"started":true,"exit_code":null,"millis":3001,"arrived":true,"error":"late"})");
}

}  // namespace
}  // namespace tv
