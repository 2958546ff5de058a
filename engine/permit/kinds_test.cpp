#include "engine/permit/kinds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

using K = PermitKind;

const PermitKinds kMedium = {K::read_inside, K::edit_inside, K::delete_inside, K::command_inside, K::web};

class KindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }
  void put(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_set(*db_, key, value)); }
  std::string get(std::string_view key) { return settings_get(*db_, key).value().value_or("<none>"); }

  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

TEST(KindsNames, RoundTripInFixedOrder) {
  for (int i = 0; i < kPermitKindCount; ++i) {
    auto k = static_cast<PermitKind>(i);
    EXPECT_EQ(permit_kind_parse(permit_kind_text(k)), k);
  }
  EXPECT_EQ(permit_kind_text(K::other), "other");
  EXPECT_EQ(permit_kind_text(K::destructive), "destructive");
  EXPECT_EQ(permit_mode_parse("custom"), PermitMode::custom);
  EXPECT_EQ(permit_mode_parse("Safe"), std::nullopt);
  EXPECT_EQ(permit_mode_parse(""), std::nullopt);
}

TEST(KindsAllowed, EachModeAlwaysStartsWithReadInside) {
  EXPECT_EQ(permit_mode_allowed_kinds(PermitMode::safe, {K::web}), PermitKinds{K::read_inside});
  EXPECT_EQ(permit_mode_allowed_kinds(PermitMode::medium, {K::install}), kMedium);
  EXPECT_EQ(permit_mode_allowed_kinds(PermitMode::full, {}).size(), 13u);
  EXPECT_EQ(permit_mode_allowed_kinds(PermitMode::custom, {K::web, K::install, K::web}),
            (PermitKinds{K::read_inside, K::web, K::install}));
}

TEST_F(KindsTest, FreshDatabaseChoosesMediumButWaits) {
  PermitState s = permit_mode_load(*db_);
  EXPECT_EQ(s.chosen, PermitMode::medium);
  EXPECT_EQ(s.mode, PermitMode::safe);
  EXPECT_EQ(s.unasked, PermitKinds{K::read_inside});
  EXPECT_EQ(s.custom, kMedium);
  EXPECT_TRUE(s.waits_for_acceptance);
  EXPECT_EQ(json_dump(permit_state_to_json(s)),
            R"({"chosen":"medium","mode":"safe","unasked":["read_inside"],)"
            R"("custom":["read_inside","edit_inside","delete_inside","command_inside","web"],)"
            R"("waits_for_acceptance":true})");
}

TEST_F(KindsTest, UnknownModeNamesReadAsMedium) {
  for (const char* stored : {"Safe", "strict", "", "\"safe\""}) {
    put("permit.mode", stored);
    EXPECT_EQ(permit_mode_load(*db_).chosen, PermitMode::medium) << stored;
  }
  put("permit.mode", "safe");
  PermitState s = permit_mode_load(*db_);
  EXPECT_EQ(s.chosen, PermitMode::safe);
  EXPECT_FALSE(s.waits_for_acceptance);
}

TEST_F(KindsTest, CustomListFallsBackWhenUnreadable) {
  struct Case {
    const char* stored;
    PermitKinds expected;
  } cases[] = {
      {"[]", {K::read_inside}},
      {"[\"web\"]", {K::read_inside, K::web}},
      {"[\"web\",\"bogus\"]", kMedium},
      {"[\"web\"] x", kMedium},
      {"[\"web\"]  \n", {K::read_inside, K::web}},
      {"{\"web\":1}", kMedium},
      {"[\"install\",\"web\",\"install\"]", {K::read_inside, K::web, K::install}},
  };
  for (const auto& c : cases) {
    put("permit.custom", c.stored);
    EXPECT_EQ(permit_custom_load(*db_), c.expected) << c.stored;
  }
}

TEST_F(KindsTest, SettingCustomStoresSortedKindsAndAccepts) {
  auto s = permit_mode_set(*db_, PermitMode::custom, PermitKinds{K::web, K::web, K::read_outside}, 1772352930250);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(get("permit.custom"), R"(["read_outside","web"])");
  EXPECT_EQ(get("permit.mode"), "custom");
  EXPECT_EQ(get("permit.accepted"),
            R"({"mode":"custom","unasked":["read_inside","read_outside","web"],"at":"2026-03-01T08:15:30.250Z"})");
  EXPECT_EQ(s->chosen, PermitMode::custom);
  EXPECT_EQ(s->mode, PermitMode::custom);
  EXPECT_EQ(s->unasked, (PermitKinds{K::read_inside, K::read_outside, K::web}));
  EXPECT_EQ(s->custom, (PermitKinds{K::read_inside, K::read_outside, K::web}));
  EXPECT_FALSE(s->waits_for_acceptance);
}

TEST_F(KindsTest, SettingFullAcceptsAllThirteenAndJournalsIt) {
  auto s = permit_mode_set(*db_, PermitMode::full, PermitKinds{K::web});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->unasked.size(), 13u);
  EXPECT_EQ(get("permit.custom"), "<none>");  // a list given with another mode is ignored
  const std::string stored = get("permit.accepted");
  auto acc = json_parse(stored);
  ASSERT_TRUE(acc);
  EXPECT_EQ((*acc)["unasked"].size(), 13u);
  EXPECT_EQ((*acc)["unasked"][12], "other");

  auto c = db_->lock();
  auto st = c->prepare("SELECT kind, body FROM app_events");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "permit_mode");
  EXPECT_EQ(st->text(1), stored);
}

TEST_F(KindsTest, CustomWithoutListKeepsStoredList) {
  put("permit.custom", "[\"install\"]");
  auto s = permit_mode_set(*db_, PermitMode::custom, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(get("permit.custom"), "[\"install\"]");
  EXPECT_EQ(s->unasked, (PermitKinds{K::read_inside, K::install}));
}

TEST_F(KindsTest, AcceptanceHoldsOnlyForTheKindsShown) {
  ASSERT_TRUE(permit_mode_set(*db_, PermitMode::medium, std::nullopt));
  put("permit.custom", "[\"install\"]");
  EXPECT_FALSE(permit_mode_load(*db_).waits_for_acceptance);  // medium does not read the list

  ASSERT_TRUE(permit_mode_set(*db_, PermitMode::custom, PermitKinds{K::web}));
  EXPECT_FALSE(permit_mode_load(*db_).waits_for_acceptance);
  put("permit.custom", "[\"web\",\"install\"]");
  PermitState s = permit_mode_load(*db_);
  EXPECT_TRUE(s.waits_for_acceptance);
  EXPECT_EQ(s.mode, PermitMode::safe);
  EXPECT_EQ(s.unasked, PermitKinds{K::read_inside});
  EXPECT_EQ(s.chosen, PermitMode::custom);
}

TEST_F(KindsTest, AcceptanceMustMatchExactly) {
  put("permit.mode", "medium");
  struct Case {
    const char* accepted;
    bool waits;
  } cases[] = {
      {R"({"mode":"medium","unasked":["read_inside","edit_inside","delete_inside","command_inside","web"],"at":"x"})",
       false},
      {R"({"mode":"medium","unasked":["edit_inside","read_inside","delete_inside","command_inside","web"],"at":"x"})",
       true},
      {R"({"mode":"medium","unasked":["read_inside","edit_inside","delete_inside","command_inside","web"]})", true},
      {R"({"mode":"full","unasked":["read_inside","edit_inside","delete_inside","command_inside","web"],"at":"x"})",
       true},
      {R"({"mode":"medium","unasked":["read_inside","edit_inside","delete_inside","command_inside","web"],"at":"x"} !)",
       true},
  };
  for (const auto& c : cases) {
    put("permit.accepted", c.accepted);
    EXPECT_EQ(permit_mode_load(*db_).waits_for_acceptance, c.waits) << c.accepted;
  }
}

TEST_F(KindsTest, FailedWriteGivesTheDatabaseError) {
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->exec("DROP TABLE settings"));
  }
  auto s = permit_mode_set(*db_, PermitMode::full, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().display().find("settings"), std::string::npos) << s.error().display();
  // Reading still never fails.
  EXPECT_EQ(permit_mode_load(*db_).chosen, PermitMode::medium);
}

TEST(KindsArgument, CustomOfACommand) {
  auto none = permit_custom_from_json(Json::parse(R"({"mode":"custom"})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto null = permit_custom_from_json(Json::parse(R"({"custom":null})"));
  ASSERT_TRUE(null);
  EXPECT_FALSE(*null);
  auto list = permit_custom_from_json(Json::parse(R"({"custom":["web","read_outside"]})"));
  ASSERT_TRUE(list && *list);
  EXPECT_EQ(**list, (PermitKinds{K::web, K::read_outside}));

  for (const char* bad : {R"({"custom":"web"})", R"({"custom":["web","bogus"]})", R"({"custom":[1]})"}) {
    auto r = permit_custom_from_json(Json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text.starts_with("`custom` of the request could not be read: ")) << r.error().text;
  }
}

}  // namespace
}  // namespace tv
