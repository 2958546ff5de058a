#include "engine/asks/reader.h"

#include <gtest/gtest.h>

#include <system_error>

#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/script_agent.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

using test::ScriptAgent;

class ReaderOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    claude_.out({R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max","email":"me@x.org"})"});
    codex_.out({"Logged in using an API key - sk-abc"});
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(id, path, path_key, name, created_at, account_id) "
                       "VALUES(7, '/p/app', ?1, 'app', 'now', 12)",
                       project_path_key("/p/app")));
    for (auto [id, name] : {std::pair{12, "Work"}, std::pair{11, "Home"}})
      ASSERT_TRUE(c->run("INSERT INTO accounts(id, name, folder, folder_key, created_at, provider) "
                         "VALUES(?1, ?2, ?3, ?3, 'now', 'claude')",
                         id, name, dir_.file(name)));
  }
  void programs() {
    ASSERT_TRUE(settings_set(*db_, "cli.claude.path", claude_.program()));
    ASSERT_TRUE(settings_set(*db_, "cli.codex.path", codex_.program()));
  }

  test::TempDb dir_;
  test::ScopedEnv path_{"PATH", dir_.file("empty-path")};
  test::ScopedEnv home_{"HOME", dir_.file("home")};
  std::shared_ptr<Db> db_;
  ScriptAgent claude_{dir_.path(), "claude"};
  ScriptAgent codex_{dir_.path(), "codex"};
};

TEST_F(ReaderOptions, NoProgramInstalled) {
  ASSERT_TRUE(settings_set(*db_, "keywords.account:" + project_path_key("/p/app"), "codex:0"));
  Json list = reader_options_list(*db_, "/p/app");
  EXPECT_EQ(json_dump(list), R"({"chosen":{"kind":"codex","account":0},"options":[],"site":null})");
}

TEST_F(ReaderOptions, EveryAccountInOrder) {
  programs();
  Json list = reader_options_list(*db_, "/p/app");
  const Json& options = list["options"];
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(json_dump(options[0]),
            R"({"kind":"claude","account":0,"name":"","email":"me@x.org","signed_in":true,"method":"claude.ai",)"
            R"("plan":"max","usable":true,"why":"","of_project":false})");
  EXPECT_EQ(options[1]["account"], 11);
  EXPECT_EQ(options[1]["name"], "Home");
  EXPECT_EQ(options[2]["account"], 12);
  EXPECT_EQ(options[2]["of_project"], true);
  EXPECT_EQ(json_dump(options[3]),
            R"({"kind":"codex","account":0,"name":"","email":"","signed_in":true,"method":"sk-abc","plan":"",)"
            R"("usable":false,"why":"signed in with sk-abc, not a subscription","of_project":true})");
  // A folder of another computer: only the default accounts belong to it.
  Json far = reader_options_list(*db_, "");
  EXPECT_EQ(far["options"][0]["of_project"], true);
  EXPECT_EQ(far["options"][2]["of_project"], false);
}

TEST_F(ReaderOptions, CheckThatCannotStartIsUnusable) {
  programs();
  int started = 0;
  OptionThreadStart refuse_second = [&started](std::function<void()> body) {
    if (++started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  Json list = reader_options_list(*db_, "/p/app", refuse_second);
  const Json& options = list["options"];
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0]["usable"], true);
  EXPECT_EQ(options[1]["usable"], false);
  EXPECT_EQ(options[1]["signed_in"], false);
  EXPECT_EQ(options[1]["account"], 11);
  EXPECT_TRUE(options[1]["why"].get<std::string>().starts_with("the check of this account could not be started: "));
  EXPECT_EQ(options[2]["usable"], true);
}

TEST_F(ReaderOptions, SiteFactFromTheKeywordSetting) {
  ASSERT_TRUE(settings_set(*db_, "keywords.site:" + project_path_key("/p/app"), "https://Shop.Example.com/pricing"));
  EXPECT_EQ(reader_options_list(*db_, "/p/app")["site"], "https://shop.example.com/");
  EXPECT_EQ(project_site_url(*db_, "", 7), "https://shop.example.com/");
  // A project with its fact keeps it.
  ASSERT_TRUE(settings_set(*db_, "keywords.site:" + project_path_key("/p/app"), "https://other.org"));
  EXPECT_EQ(reader_options_list(*db_, "/p/app")["site"], "https://shop.example.com/");
  // No project: the setting alone.
  ASSERT_TRUE(settings_set(*db_, "keywords.site:" + project_path_key("/q"), "https://q.org"));
  EXPECT_EQ(reader_options_list(*db_, "/q")["site"], "https://q.org");
}

TEST_F(ReaderOptions, ViewWithSavedChoice) {
  programs();
  ASSERT_TRUE(settings_set(*db_, "mail.reader.choice::7", "claude:11"));
  Json view = reader_view(*db_, "", 7);
  EXPECT_EQ(view["chosen"], view["in_force"]);
  EXPECT_EQ(json_dump(view["chosen"]), R"({"kind":"claude","account":11})");
  EXPECT_EQ(view["by_default"], false);
  EXPECT_EQ(json_dump(view["default"]), R"({"kind":"claude","account":12})");
  EXPECT_EQ(view["options"].size(), 4u);
  EXPECT_EQ(view["waits"], Json::array());
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"chosen", "in_force", "by_default", "default", "options", "waits"}));

  ASSERT_TRUE(settings_set(*db_, "mail.reader.choice::7", ""));
  view = reader_view(*db_, "", 7);
  EXPECT_EQ(view["by_default"], true);
  EXPECT_EQ(view["in_force"], view["default"]);
}

}  // namespace
}  // namespace tv
