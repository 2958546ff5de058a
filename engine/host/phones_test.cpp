#include "engine/host/phones.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/store/vault.h"
#include "platform/vault.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

// The tables as their migrations make them, for a database file that lacks them.
constexpr std::string_view kTables = R"(
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS paired(key TEXT PRIMARY KEY, computer_id TEXT NOT NULL, name TEXT NOT NULL,
  added_ms INTEGER NOT NULL, last_seen_ms INTEGER);
CREATE TABLE IF NOT EXISTS phone_push(phone_key TEXT PRIMARY KEY REFERENCES paired(key) ON DELETE CASCADE,
  token TEXT NOT NULL, env TEXT NOT NULL, secret TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '', added_ms INTEGER NOT NULL, ok_ms INTEGER,
  problem TEXT NOT NULL DEFAULT '', live_token TEXT NOT NULL DEFAULT '',
  start_token TEXT NOT NULL DEFAULT '', glance TEXT NOT NULL DEFAULT '');
)";

const std::string kPhone(64, 'p');
const std::string kOther(64, 'o');
const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class Phones : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.db();
    {
      auto c = db->lock();
      ASSERT_TRUE(c->exec(kTables));
    }
    vault_use(platform::vault_open_file(dir.path()));
    pair(kPhone, "dev-phone", "Pocket", 100);
  }

  void pair(const std::string& key, const std::string& id, const std::string& name, int64_t at) {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO paired(key, computer_id, name, added_ms) VALUES(?1,?2,?3,?4)", key, id, name, at));
  }

  // A registration that passes every check.
  static Json good_args() {
    return Json{{"token", std::string(64, 'a')}, {"env", "sandbox"}, {"secret", kSecret}};
  }

  int64_t count(std::string_view sql) {
    auto c = db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st && *st->step());
    return st->int64(0);
  }

  std::string text(std::string_view sql) {
    auto c = db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->step();
    return row && *row ? st->text(0) : std::string("<none>");
  }

  std::string setting(const std::string& key) {
    auto v = settings_get(*db, key);
    EXPECT_TRUE(v);
    return v && *v ? **v : std::string("<none>");
  }

  std::optional<std::string> in_vault(const std::string& key) {
    auto v = vault_read(phone_push_vault_target(key));
    EXPECT_TRUE(v) << v.error().display();
    return v ? *v : std::nullopt;
  }

  test::TempDb dir;
  std::shared_ptr<Db> db;
};

TEST_F(Phones, PairedRowsComeOldestFirstAndAreFoundByKey) {
  pair(kOther, "dev-desk", "Desk", 50);
  std::string third(64, 'b');
  pair(third, "dev-lap", "Lap", 100);  // same time as kPhone: the key decides
  {
    auto c = db->lock();
    ASSERT_TRUE(c->run("UPDATE paired SET last_seen_ms=777 WHERE key=?1", kOther));
  }
  auto rows = paired_rows_read(*db);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (PairedEntry{kOther, "dev-desk", "Desk", 50, 777}));
  EXPECT_EQ((*rows)[1].key, third);
  EXPECT_EQ((*rows)[2], (PairedEntry{kPhone, "dev-phone", "Pocket", 100, std::nullopt}));

  EXPECT_EQ(paired_entry_by_key(*rows, kPhone)->name, "Pocket");
  EXPECT_FALSE(paired_entry_by_key(*rows, std::string(64, 'z')));
  EXPECT_TRUE(paired_key_known(*db, kPhone));
  EXPECT_FALSE(paired_key_known(*db, std::string(64, 'z')));
}

TEST_F(Phones, UnreadableTableIsAnErrorOrUnknown) {
  {
    auto c = db->lock();
    ASSERT_TRUE(c->exec("DROP TABLE phone_push; DROP TABLE paired;"));
  }
  EXPECT_FALSE(paired_rows_read(*db));
  EXPECT_FALSE(paired_key_known(*db, kPhone));
}

TEST_F(Phones, RegistrationKeepsTheNoticeKeyInTheVaultOnly) {
  Json args = good_args();
  args["token"] = std::string(64, 'A');
  args["secret"] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  args["fallback"] = {{"title", "New reply"}, {"body", "A session waits"}};
  auto r = phone_push_register(*db, kPhone, args, 1234);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(json_dump(*r), R"({"on":true})");

  EXPECT_EQ(text("SELECT token || '|' || env || '|' || title || '|' || body || '|' || added_ms FROM phone_push"),
            std::string(64, 'a') + "|sandbox|New reply|A session waits|1234");
  // The column names the vault entry; the vault holds the key in lower case.
  EXPECT_EQ(text("SELECT secret FROM phone_push"), "Tollivane/phone-push/" + kPhone);
  EXPECT_EQ(in_vault(kPhone), kSecret);
  auto secret = phone_push_secret(*db, kPhone);
  ASSERT_TRUE(secret) << secret.error().display();
  EXPECT_EQ(*secret, kSecret);
  EXPECT_EQ(*phone_push_secret(*db, kOther), std::nullopt);

  // Neither the database file nor its journal holds the key, in either case.
  auto key_absent = [&](const char* when) {
    for (auto name : {"tollivane.db", "tollivane.db-wal"}) {
      std::string bytes = test::read_file(dir.file(name));
      EXPECT_EQ(bytes.find(kSecret), std::string::npos) << name << " " << when;
      EXPECT_EQ(bytes.find("00112233445566778899AABB"), std::string::npos) << name << " " << when;
    }
  };
  key_absent("before the checkpoint");
  {
    auto c = db->lock();
    ASSERT_TRUE(c->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  key_absent("after the checkpoint");

  EXPECT_EQ(setting("push.studio." + kPhone), "on");
  EXPECT_EQ(setting("push.mail." + kPhone), "on");
  EXPECT_EQ(setting("push.again." + kPhone), "on");
  EXPECT_EQ(setting("push.reply_again." + kPhone), "on");
  EXPECT_EQ(setting("push.knows." + kPhone), "");
}

TEST_F(Phones, BadRegistrationsChangeNothing) {
  const std::string phone_text = "this phone is not paired with the studio";
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string error;
    std::string phone = kPhone;
  } cases[] = {
      {"token of 63", [](Json& a) { a["token"] = std::string(63, 'a'); }, "the phone's address for notices is not one"},
      {"token of 201", [](Json& a) { a["token"] = std::string(201, 'a'); }, "the phone's address for notices is not one"},
      {"token not hex", [](Json& a) { a["token"] = std::string(64, 'g'); }, "the phone's address for notices is not one"},
      {"env capital", [](Json& a) { a["env"] = "Sandbox"; }, "`env` is `sandbox` or `production`"},
      {"env padded", [](Json& a) { a["env"] = " production"; }, "`env` is `sandbox` or `production`"},
      {"env missing", [](Json& a) { a.erase("env"); }, "`env` is `sandbox` or `production`"},
      {"secret of 31 bytes", [](Json& a) { a["secret"] = kSecret.substr(2); }, "`secret` is 32 bytes written in hex"},
      {"secret odd", [](Json& a) { a["secret"] = kSecret.substr(1); }, "`secret` is 32 bytes written in hex"},
      {"secret a number", [](Json& a) { a["secret"] = 5; }, "`secret` is 32 bytes written in hex"},
      {"secret with 0x", [](Json& a) { a["secret"] = "0x" + kSecret.substr(2); }, "`secret` is 32 bytes written in hex"},
      {"live of 63", [](Json& a) { a["live_token"] = std::string(63, 'c'); }, "an address of the live view is not one"},
      {"start of 401", [](Json& a) { a["start_token"] = std::string(401, 'c'); }, "an address of the live view is not one"},
      {"phone not paired", [](Json&) {}, phone_text, std::string(64, 'e')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json args = good_args();
    c.change(args);
    auto r = phone_push_register(*db, c.phone, args, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(count("SELECT count(*) FROM phone_push"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'push.%'"), 0);
    EXPECT_EQ(in_vault(c.phone), std::nullopt);
  }
}

TEST_F(Phones, AddressLimitsThatPass) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string token, live, start;
  } cases[] = {
      {"token of 200", [](Json& a) { a["token"] = std::string(200, 'f'); }, std::string(200, 'f'), "", ""},
      {"token padded upper case", [](Json& a) { a["token"] = " \t" + std::string(64, 'B') + "\n"; },
       std::string(64, 'b'), "", ""},
      {"no live, start of 400", [](Json& a) { a["live_token"] = ""; a["start_token"] = std::string(400, 'D'); },
       std::string(64, 'a'), "", std::string(400, 'd')},
      {"live of 64", [](Json& a) { a["live_token"] = " " + std::string(64, '9') + " "; },
       std::string(64, 'a'), std::string(64, '9'), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json args = good_args();
    c.change(args);
    auto r = phone_push_register(*db, kPhone, args, 1);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(text("SELECT token || '|' || live_token || '|' || start_token FROM phone_push"),
              c.token + "|" + c.live + "|" + c.start);
  }
}

TEST_F(Phones, BlankTokenWithdraws) {
  // Also when nothing was registered.
  auto none = phone_push_register(*db, kPhone, Json{{"token", "  "}}, 1);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(json_dump(*none), R"({"on":false})");

  Json args = good_args();
  args["knows"] = {"mail"};
  ASSERT_TRUE(phone_push_register(*db, kPhone, args, 1));
  ASSERT_EQ(setting("push.knows." + kPhone), "mail");
  ASSERT_TRUE(in_vault(kPhone));

  // Nothing else is read: a bad env does not matter.
  auto off = phone_push_register(*db, kPhone, Json{{"token", " "}, {"env", "nope"}}, 2);
  ASSERT_TRUE(off) << off.error().display();
  EXPECT_EQ(json_dump(*off), R"({"on":false})");
  EXPECT_EQ(count("SELECT count(*) FROM phone_push"), 0);
  EXPECT_EQ(in_vault(kPhone), std::nullopt);
  EXPECT_EQ(setting("push.knows." + kPhone), "");
}

TEST_F(Phones, KnowsAndSwitches) {
  Json args = good_args();
  args["knows"] = Json::array({"mail", "Alerts", "run_done", "x-y", 5, "", std::string(25, 'a')});
  args["studio_notices"] = false;
  args["mail_notices"] = "no";  // only false turns a switch off
  args["again"] = nullptr;
  ASSERT_TRUE(phone_push_register(*db, kPhone, args, 1));
  EXPECT_EQ(setting("push.knows." + kPhone), "mail,run_done");
  EXPECT_EQ(setting("push.studio." + kPhone), "off");
  EXPECT_EQ(setting("push.mail." + kPhone), "on");
  EXPECT_EQ(setting("push.again." + kPhone), "on");
  EXPECT_EQ(setting("push.reply_again." + kPhone), "on");

  Json many = Json::array();
  for (char c = 'a'; c <= 't'; ++c) many.push_back(std::string(1, c));
  args["knows"] = many;
  ASSERT_TRUE(phone_push_register(*db, kPhone, args, 1));
  EXPECT_EQ(setting("push.knows." + kPhone), "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p");
}

TEST_F(Phones, FallbackTextsAreCleanedAndCut) {
  Json args = good_args();
  args["fallback"] = {{"title", "A\nB\tC" + std::string(70, 'x')}, {"body", std::string(130, 'y')}};
  ASSERT_TRUE(phone_push_register(*db, kPhone, args, 1));
  EXPECT_EQ(text("SELECT title FROM phone_push"), "ABC" + std::string(57, 'x'));
  EXPECT_EQ(text("SELECT body FROM phone_push"), std::string(120, 'y'));
}

TEST_F(Phones, RegisteringAgainKeepsGlanceOnlyForTheSameLiveAddress) {
  Json args = good_args();
  args["live_token"] = std::string(64, '1');
  ASSERT_TRUE(phone_push_register(*db, kPhone, args, 1));
  {
    auto c = db->lock();
    ASSERT_TRUE(c->exec("UPDATE phone_push SET glance='seen', ok_ms=55, problem='gone'"));
  }
  args["env"] = "production";
  ASSERT_TRUE(phone_push_register(*db, kPhone, args, 2));
  EXPECT_EQ(text("SELECT env || '|' || glance || '|' || ok_ms || '|' || problem || '|' || added_ms FROM phone_push"),
            "production|seen|55||2");

  args["live_token"] = std::string(64, '2');
  ASSERT_TRUE(phone_push_register(*db, kPhone, args, 3));
  EXPECT_EQ(text("SELECT glance || '|' || ok_ms FROM phone_push"), "|55");
  EXPECT_EQ(count("SELECT count(*) FROM phone_push"), 1);
}

TEST_F(Phones, FailedWriteLeavesTheVaultAsItWas) {
  ASSERT_TRUE(phone_push_register(*db, kPhone, good_args(), 1));
  {
    auto c = db->lock();
    ASSERT_TRUE(c->exec("CREATE TRIGGER no_more BEFORE UPDATE ON phone_push BEGIN SELECT RAISE(ABORT, 'full'); END;"
                        "CREATE TRIGGER no_new BEFORE INSERT ON phone_push BEGIN SELECT RAISE(ABORT, 'full'); END;"));
  }
  std::string other_secret(64, '7');
  Json args = good_args();
  args["secret"] = other_secret;
  EXPECT_FALSE(phone_push_register(*db, kPhone, args, 2));
  EXPECT_EQ(in_vault(kPhone), kSecret);

  pair(kOther, "dev-2", "Second", 200);
  EXPECT_FALSE(phone_push_register(*db, kOther, args, 2));
  EXPECT_EQ(in_vault(kOther), std::nullopt);
}

TEST_F(Phones, ForgettingAPeerRemovesItsRegistrationAndVaultEntry) {
  ASSERT_TRUE(phone_push_register(*db, kPhone, good_args(), 1));
  pair(kOther, "dev-2", "Second", 200);
  ASSERT_TRUE(phone_push_register(*db, kOther, good_args(), 1));

  auto gone = paired_forget_row(*db, kPhone);
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(paired_key_known(*db, kPhone));
  EXPECT_EQ(text("SELECT group_concat(phone_key) FROM phone_push"), kOther);
  EXPECT_EQ(in_vault(kPhone), std::nullopt);
  EXPECT_EQ(in_vault(kOther), kSecret);

  auto again = paired_forget_row(*db, kPhone);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace tv
