#include "engine/sessions/memory_strip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/sessions/records.h"
#include "engine/sessions/titles.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class MemoryStrip : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    auto c = db_->lock();
    // The deliveries table belongs to project memory; a minimal one stands in for it here.
    ASSERT_TRUE(c->exec("CREATE TABLE IF NOT EXISTS memory_deliveries(run_id INTEGER, prompt_id TEXT, prefix_hash TEXT)"));
    ASSERT_TRUE(c->run("INSERT INTO runs(id, provider, native_id, cwd, mode, cli_path, state, started_at) VALUES(7, 'claude', 'n1', '/p', 'stream', 'claude', 'ended', 'x')"));
    ASSERT_TRUE(c->run("INSERT INTO prompts(id, run_id, text, stage, created_at, updated_at) VALUES('p1', 7, 'fix the door', 'taken', 'x', 'x')"));
  }
  void deliver(const std::string& block) {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO memory_deliveries VALUES(7, 'p1', ?1)", sha256_hex(block)));
  }
  std::string strip(const std::string& text, const std::string& native = "n1") {
    LogMessage m{text, "", std::nullopt, "user", 0};
    ParsedSessionLog log;
    log.first_prompt = text;
    auto c = db_->lock();
    memory_prefix_strip(*c, m, "claude", native, log);
    EXPECT_EQ(log.first_prompt, m.text);
    return m.text;
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(MemoryStrip, ADeliveredBlockIsRemovedOnlyWhenADeliveryProvesIt) {
  const std::string block = "<tollivane-project-memory>facts</tollivane-project-memory>\n\n";
  EXPECT_EQ(strip(block + "fix the door"), block + "fix the door");  // no delivery yet
  deliver(block);
  EXPECT_EQ(strip(block + "fix the door"), "fix the door");
  EXPECT_EQ(strip(block + "fix the door\nmore the program added"), "fix the door\nmore the program added");
  EXPECT_EQ(strip(block + "another prompt"), block + "another prompt");
  EXPECT_EQ(strip(block + "fix the door", "other-session"), block + "fix the door");
  const std::string changed = "<tollivane-project-memory>other</tollivane-project-memory>\n\n";
  EXPECT_EQ(strip(changed + "fix the door"), changed + "fix the door");
}

TEST_F(MemoryStrip, CarriedMarkMembersKeepTheirPlaces) {
  ASSERT_TRUE(settings_set(*db_, "carried:n1", R"({"from":{"computer":"c2"}})"));
  ASSERT_TRUE(carried_setting_set(*db_, "n1", "to", Json{{"computer", "c3"}}));
  EXPECT_EQ(settings_get(*db_, "carried:n1").value(), R"({"from":{"computer":"c2"},"to":{"computer":"c3"}})");
  auto agreed = carried_agree_mark(*db_, "n1");
  ASSERT_TRUE(agreed);
  EXPECT_EQ(agreed->dump(), R"({"agreed":true})");
  EXPECT_EQ(settings_get(*db_, "carried:n1").value(),
            R"({"from":{"computer":"c2","agreed":true},"to":{"computer":"c3"}})");
  ASSERT_TRUE(settings_set(*db_, "carried:n2", "x"));
  EXPECT_EQ(carried_agree_mark(*db_, "n2")->dump(), R"({"agreed":false})");
  ASSERT_TRUE(carried_setting_set(*db_, "n2", "to", Json{{"computer", "c3"}}));
  EXPECT_EQ(settings_get(*db_, "carried:n2").value(), R"({"to":{"computer":"c3"}})");
}

}  // namespace
}  // namespace tv
