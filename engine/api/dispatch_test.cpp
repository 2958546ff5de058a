#include "engine/api/dispatch.h"
#include "engine/store/project_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    ctx_.first_scan = std::make_shared<FirstScanState>();
    ctx_.events = [this](std::string_view name, const Json& payload) {
      events_.push_back(std::string(name) + " " + payload.dump());
    };
  }
  ApiOutcome run(std::string_view name, const Json& args = Json::object()) {
    return api_dispatch(ctx_, name, args);
  }
  std::optional<std::string> setting(std::string_view key) { return settings_get(*ctx_.db, key).value(); }

  test::TempDb dir_;
  EngineContext ctx_;
  std::vector<std::string> events_;
};

TEST_F(ApiTest, UnknownNamesAreNotTaken) {
  for (std::string name : {"", "nope", "awakeX", "a_name_longer_than_twenty_chars", "Awake"}) {
    EXPECT_TRUE(run(name).is_not_mine()) << name;
  }
}

TEST(ApiChain, AreasAreOfferedInTheFixedOrder) {
  const std::vector<std::string> want{
      "api_limits_dispatch", "api_alerts_dispatch", "api_accounts_dispatch", "api_permit_dispatch",
      "api_hooks_dispatch", "api_instructions_dispatch", "api_voice_dispatch",
      "api_paid_keys_dispatch", "api_computers_dispatch", "api_setup_dispatch",
      "api_transcripts_dispatch", "api_studio_install_dispatch", "api_mail_dispatch",
      "api_support_dispatch", "api_more_dispatch", "api_helpers_dispatch",
      "api_first_run_dispatch", "api_tool_files_dispatch"};
  std::size_t n = 0;
  const ApiAreaEntry* chain = api_area_chain(&n);
  ASSERT_EQ(n, want.size());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(chain[i].name, want[i]) << i;
}

TEST_F(ApiTest, AwakeReadsDefaultsAndHoldsMinutes) {
  EXPECT_EQ(run("awake").answer, R"({"can":true,"on":true,"minutes":10})");
  struct Case { Json args; std::string stored_minutes; std::string answer; };
  const std::vector<Case> cases{
      {{{"minutes", 500}}, "240", R"({"can":true,"on":true,"minutes":240})"},
      {{{"minutes", -5}}, "0", R"({"can":true,"on":true,"minutes":0})"},
      {{{"minutes", 2.5}, {"on", false}}, "0", R"({"can":true,"on":false,"minutes":0})"},
      {{{"on", "no"}, {"minutes", 30}}, "30", R"({"can":true,"on":false,"minutes":30})"},
  };
  for (const auto& c : cases) {
    auto out = run("awake_set", c.args);
    ASSERT_TRUE(out.is_answered()) << c.args.dump();
    EXPECT_EQ(out.answer, c.answer) << c.args.dump();
    EXPECT_EQ(setting("awake.minutes"), c.stored_minutes) << c.args.dump();
  }
  // A whole number past the signed 64-bit range is refused, not dropped in silence.
  auto huge = run("awake_set", {{"minutes", 18446744073709551615ull}, {"on", true}});
  ASSERT_TRUE(huge.is_refused());
  EXPECT_EQ(huge.refusal.get(), "`minutes` is too large a number");
  EXPECT_EQ(setting("awake"), "off");
  for (auto [stored, minutes] : std::vector<std::pair<std::string, int>>{
           {"abc", 10}, {" +30 ", 30}, {"-3", 0}, {"99999999999999999999", 10}, {"+-4", 10}}) {
    ASSERT_TRUE(settings_set(*ctx_.db, "awake.minutes", stored).has_value());
    EXPECT_EQ(Json::parse(run("awake").answer)["minutes"], minutes) << stored;
  }
}

TEST_F(ApiTest, SetSettingRulesAndEvents) {
  auto dev = run("set_setting", {{"key", "device.id"}});
  ASSERT_TRUE(dev.is_refused());
  EXPECT_EQ(dev.refusal.get(), "the id of a computer cannot be changed");
  auto mem = run("set_setting", {{"key", "memory.enabled"}, {"value", "on"}});
  ASSERT_TRUE(mem.is_refused());
  EXPECT_EQ(mem.refusal.get().dump(), R"({"code":"use_project_memory_enable"})");
  EXPECT_EQ(setting("memory.enabled"), std::nullopt);

  auto missing = run("set_setting", {{"key", "x"}, {"value", 3}});
  ASSERT_TRUE(missing.is_refused());
  EXPECT_EQ(missing.refusal.get(), "the request does not say `value`");
  EXPECT_EQ(run("get_setting", Json::array()).refusal.get(), "the request does not say `key`");

  struct Refusal {
    Json args;
    const char* words;
  } refusals[] = {
      {{{"key", ""}, {"value", "v"}}, "a setting needs a key"},
      {{{"key", "x"}, {"value", std::string((size_t{1} << 20) + 1, 'v')}}, "a setting's value may not be longer than 1 MiB"},
  };
  for (const auto& r : refusals) {
    auto out = run("set_setting", r.args);
    ASSERT_TRUE(out.is_refused());
    EXPECT_EQ(out.refusal.get(), r.words);
  }
  EXPECT_EQ(run("set_setting", {{"key", "x"}, {"value", std::string(size_t{1} << 20, 'v')}}).answer, "null");

  EXPECT_EQ(run("get_setting", {{"key", "y"}}).answer, "null");
  EXPECT_EQ(run("set_setting", {{"key", "x"}, {"value", "a\"b"}}).answer, "null");
  EXPECT_EQ(run("get_setting", {{"key", "x"}}).answer, R"("a\"b")");
  EXPECT_TRUE(events_.empty());

  run("set_setting", {{"key", "alerts.kind.chat"}, {"value", "on"}});
  EXPECT_TRUE(events_.empty());
  run("set_setting", {{"key", "alerts.kind.chat"}, {"value", "off"}});
  run("set_setting", {{"key", "mail.send_delay"}, {"value", "5"}});
  EXPECT_EQ(events_, (std::vector<std::string>{"alerts-changed null", "mail-changed null"}));
}

TEST_F(ApiTest, FullDiskIsAStorageRefusal) {
  // The database may not grow by a single page: as good as a full disk.
  {
    auto conn = ctx_.db->lock();
    auto pages = conn->prepare("PRAGMA page_count");
    ASSERT_TRUE(pages && pages->step().value_or(false));
    ASSERT_TRUE(conn->exec("PRAGMA max_page_count=" + std::to_string(pages->int64(0))));
  }
  auto out = run("set_setting", {{"key", "big"}, {"value", std::string(1 << 19, 'v')}});
  ASSERT_TRUE(out.is_refused());
  const Json& refusal = out.refusal.get();
  ASSERT_TRUE(refusal.is_object()) << refusal.dump();
  EXPECT_EQ(refusal["code"], "storage");
  EXPECT_NE(refusal["reason"].get<std::string>().find("full"), std::string::npos) << refusal.dump();
  // A refusal for the request's own fault stays plain words.
  EXPECT_TRUE(run("set_setting", {{"key", ""}, {"value", "v"}}).refusal.get().is_string());
}

TEST_F(ApiTest, PerProjectSettingsUseThePathKey) {
  EXPECT_EQ(run("project_retry", {{"path", "/Home/Proj"}}).answer, R"("")");
  EXPECT_EQ(run("project_retry_set", {{"path", "/Home/Proj/"}, {"value", "off"}}).answer, "null");
  EXPECT_EQ(run("project_retry", {{"path", "/Home/Proj"}}).answer, R"("off")");
  EXPECT_EQ(setting(retry_project_key("/Home/Proj")), "off");
  // Folder names differ by case on Linux: another folder has its own setting.
  EXPECT_EQ(run("project_retry", {{"path", "/home/proj"}}).answer, R"("")");

  run("project_notify_set", {{"path", "/p"}});
  EXPECT_EQ(run("project_notify", {{"path", "/p"}}).answer, R"("off")");
  run("project_notify_set", {{"path", "/p"}, {"on", true}});
  EXPECT_EQ(run("project_notify", {{"path", "/p"}}).answer, R"("")");
  run("project_continue_set", {{"path", "/p"}, {"value", "on"}});
  EXPECT_EQ(run("project_continue", {{"path", "/p"}}).answer, R"("on")");
}

TEST_F(ApiTest, LanguagesAndFirstScan) {
  auto langs = Json::parse(run("languages").answer);
  ASSERT_EQ(langs.size(), 21u);
  EXPECT_EQ(langs[0].dump(), R"({"code":"fa","name":"Persian","native":"Persian","script":"the Persian alphabet"})");
  EXPECT_EQ(run("first_scan").answer, R"({"done":false,"report":null,"error":null})");
  {
    std::lock_guard lock(ctx_.first_scan->lock);
    ctx_.first_scan->outcome = std::string("disk gone");
  }
  EXPECT_EQ(run("first_scan").answer, R"({"done":true,"report":null,"error":"disk gone"})");
}

}  // namespace
}  // namespace tv
