#include "engine/usage/prices.h"

#include <gtest/gtest.h>

#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/usage/parse.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class Prices : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }
  int64_t count() {
    auto c = db_->lock();
    auto st = c->prepare("SELECT count(*) FROM prices");
    (void)st->step();
    return st->int64(0);
  }
  std::vector<Price> rows() {
    auto c = db_->lock();
    auto r = price_rows_load(*c);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<Price>{};
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(Prices, TheShippedListLoadsOncePerDateAndMatchesItsSourceFile) {
  EXPECT_EQ(shipped_prices_text(), test::read_file(test::source_dir() + "/engine/usage/shipped_prices.json"));
  ASSERT_TRUE(prices_shipped_load(*db_));
  EXPECT_EQ(count(), 26);
  EXPECT_EQ(settings_get(*db_, "prices.shipped").value().value_or(""), "2026-10-01");
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("UPDATE prices SET input=1 WHERE model='claude-opus-4-6'"));
  }
  ASSERT_TRUE(prices_shipped_load(*db_));
  EXPECT_EQ(count(), 26);
  // A newer list adds its rows and keeps the older rows of the same key.
  const std::string newer = R"({"as_of":"2027-01-01","prices":[
    {"provider":"claude","model":"claude-opus-4-6","currency":"USD","input":7,"output":7,"cache_read":7,"cache_write_5m":7,"cache_write_1h":7},
    ["claude","claude-next","","USD",1,2,3,4,5]]})";
  EXPECT_FALSE(prices_list_load(*db_, newer));  // the array form starts with the id
  const std::string newer_ok = R"({"as_of":"2027-01-01","prices":[
    {"provider":"claude","model":"claude-opus-4-6","currency":"USD","input":7,"output":7,"cache_read":7,"cache_write_5m":7,"cache_write_1h":7},
    [null,"claude","claude-next","","USD",1,2,3,4,5]]})";
  ASSERT_TRUE(prices_list_load(*db_, newer_ok));
  EXPECT_EQ(count(), 27);
  auto list = rows();
  const Price* opus = price_find(list, "claude", "claude-opus-4-6", "", 0);
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->input, 1);
  EXPECT_EQ(opus->source, "shipped 2026-10-01");
}

TEST_F(Prices, ARefusedPriceStopsTheLoad) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"as_of":"x","prices":[{"provider":"claude","model":" ","currency":"USD","input":1,"output":1,"cache_read":1,"cache_write_5m":1,"cache_write_1h":1}]})",
       "a price needs a model and a currency"},
      {R"({"as_of":"x","prices":[{"provider":"claude","model":"m","currency":"USD","input":1,"output":1,"cache_read":-3,"cache_write_5m":1,"cache_write_1h":1}]})",
       "the price of cache read for m is below zero (-3); it was refused"},
      {R"({"as_of":"x","prices":[{"provider":"claude","model":"m","currency":"USD","input":1.5,"output":1,"cache_read":1,"cache_write_5m":1,"cache_write_1h":1}]})",
       "the price list that came with the app cannot be read"},
      {R"({"as_of":"x","prices":[{"provider":"claude","model":"m","model":"n","currency":"USD","input":1,"output":1,"cache_read":1,"cache_write_5m":1,"cache_write_1h":1}]})",
       "the price list that came with the app cannot be read"},
  };
  for (const auto& c : cases) {
    auto r = prices_list_load(*db_, c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(settings_get(*db_, "prices.shipped").value());
  }
  EXPECT_TRUE(prices_json_parse(R"({"as_of":"x","prices":[{"provider":"c","model":"m","currency":"USD","input":1,"output":1,"cache_read":1,"cache_write_5m":1,"cache_write_1h":1}]})"));
}

TEST_F(Prices, FindingAndCosting) {
  ASSERT_TRUE(prices_shipped_load(*db_));
  auto list = rows();
  EXPECT_TRUE(price_find(list, "claude", "claude-haiku-4-5-20251001", "", 5));
  EXPECT_EQ(price_find(list, "claude", "claude-haiku-4-5-20251001", "", 5)->model, "claude-haiku-4-5");
  EXPECT_FALSE(price_find(list, "codex", "gpt-5-mini", "", 5));
  EXPECT_FALSE(price_find(list, "claude", "claude-haiku-4-5-2025100", "", 5));
  EXPECT_FALSE(price_find(list, "claude", "claude-haiku-4-5", "fast", 5));

  UsageReading r;
  r.input_uncached = 1000000;
  EXPECT_EQ(price_cost_micro(*price_find(list, "claude", "claude-opus-4-6", "", 0), r), 5000000);
  const Price* luna = price_find(list, "codex", "gpt-6-luna", "", 0);
  r.input_uncached = 1;
  EXPECT_EQ(price_cost_micro(*luna, r), 0);
  r.input_uncached = 5;
  EXPECT_EQ(price_cost_micro(*luna, r), 1);  // 0.5 rounds up
  UsageReading all;
  all.input_uncached = 1000;
  all.cache_read = 2000;
  all.cache_write_5m = 3000;
  all.cache_write_1h = 4000;
  all.output = 5000;
  all.reasoning = 99999;  // not priced apart
  // 1000*3 + 2000*0.3 + 3000*3.75 + 4000*6 + 5000*15 (millionths) = 113850
  EXPECT_EQ(price_cost_micro(*price_find(list, "claude", "claude-sonnet-4-6", "", 0), all), 113850);

  // Two prices of one model: from 0 and from t; a price does not hold at its valid_to_ms.
  std::vector<Price> dated(2);
  dated[0].provider = dated[1].provider = "claude";
  dated[0].model = dated[1].model = "m";
  dated[0].valid_from_ms = 1000;
  dated[0].input = 2;
  dated[1].valid_from_ms = 0;
  dated[1].valid_to_ms = 2000;
  dated[1].input = 1;
  EXPECT_EQ(price_find(dated, "claude", "m", "", 999)->input, 1);
  EXPECT_EQ(price_find(dated, "claude", "m", "", 1000)->input, 2);
  dated[0].valid_from_ms = 5000;
  EXPECT_FALSE(price_find(dated, "claude", "m", "", 2000));
}

}  // namespace
}  // namespace tv
