#include "engine/permit/choices.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

using K = PermitKind;

const PermitKinds kMediumKinds = {K::read_inside, K::edit_inside, K::delete_inside, K::command_inside, K::web};

class ChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }
  void put(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_set(*db_, key, value)); }
  std::string get(std::string_view key) { return settings_get(*db_, key).value().value_or("<none>"); }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto c = db_->lock();
    auto st = c->prepare("SELECT kind || ' ' || body FROM app_events ORDER BY id");
    while (st && st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  }

  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

TEST(ChoicesKinds, FullProjectLeavesOutTheDangerousKinds) {
  EXPECT_EQ(permit_project_allowed_kinds(PermitMode::full, {}),
            (PermitKinds{K::read_inside, K::read_outside, K::edit_inside, K::edit_outside, K::delete_inside,
                         K::command_inside, K::command_outside, K::web, K::extension, K::other}));
  EXPECT_EQ(permit_project_allowed_kinds(PermitMode::medium, {K::install}), kMediumKinds);
}

TEST_F(ChoicesTest, ProjectWithoutChoiceFollowsGlobal) {
  EXPECT_EQ(permit_project_mode_get(*db_, "/work/app"), std::nullopt);
  EXPECT_TRUE(permit_projects_load(*db_).empty());
}

TEST_F(ChoicesTest, WindowsFolderFormsNameTheSameEntry) {
  auto s = permit_project_mode(*db_, "C:\\Work\\App\\", PermitMode::full, std::nullopt, 1772352930250);
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->chosen, PermitMode::full);
  EXPECT_EQ((*s)->mode, PermitMode::full);
  EXPECT_FALSE((*s)->waits_for_acceptance);
  EXPECT_EQ((*s)->unasked.size(), 10u);
  EXPECT_EQ((*s)->custom, PermitKinds{K::read_inside});

  auto again = permit_project_mode_get(*db_, "C:/Work/App");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, **s);
  EXPECT_EQ(get("permit.projects"),
            R"({"c:/Work/App":{"mode":"full","custom":[],"accepted":{"mode":"full","unasked":["read_inside",)"
            R"("read_outside","edit_inside","edit_outside","delete_inside","command_inside","command_outside",)"
            R"("web","extension","other"],"at":"2026-03-01T08:15:30.250Z"}}})");
}

TEST_F(ChoicesTest, CustomStoresItsKindsSortedWithReadInside) {
  auto s = permit_project_mode(*db_, "/work/app", PermitMode::custom, PermitKinds{K::web, K::install, K::web});
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->custom, (PermitKinds{K::read_inside, K::web, K::install}));
  EXPECT_EQ((*s)->unasked, (PermitKinds{K::read_inside, K::web, K::install}));
  auto map = permit_projects_load(*db_);
  ASSERT_EQ(map.count("work/app"), 1u);
  EXPECT_EQ(map["work/app"].custom, (PermitKinds{K::read_inside, K::web, K::install}));

  auto empty = permit_project_mode(*db_, "/work/other", PermitMode::custom, PermitKinds{});
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->custom, PermitKinds{K::read_inside});
  EXPECT_EQ((*empty)->unasked, PermitKinds{K::read_inside});
}

TEST_F(ChoicesTest, CustomWithoutListCopiesTheGlobalList) {
  // Without a stored global list, the medium kinds stand for it.
  auto m = permit_project_mode(*db_, "/b", PermitMode::custom, std::nullopt);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->custom, kMediumKinds);

  put("permit.custom", R"(["web"])");
  auto s = permit_project_mode(*db_, "/a", PermitMode::custom, std::nullopt);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->custom, (PermitKinds{K::read_inside, K::web}));

  // An existing entry keeps its own list.
  auto b = permit_project_mode(*db_, "/b", PermitMode::custom, std::nullopt);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->custom, kMediumKinds);
}

TEST_F(ChoicesTest, OtherModeKeepsTheEntrysList) {
  ASSERT_TRUE(permit_project_mode(*db_, "/a", PermitMode::custom, PermitKinds{K::web}));
  auto s = permit_project_mode(*db_, "/a", PermitMode::medium, PermitKinds{K::install});
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->custom, (PermitKinds{K::read_inside, K::web}));
  EXPECT_EQ((*s)->unasked, kMediumKinds);
}

TEST_F(ChoicesTest, StoredEntriesAreReadAsStored) {
  put("permit.projects",
      R"({"a":{"mode":"medium","accepted":null},"b":{"mode":"safe"},"c":{"mode":"custom","custom":["web"]},)"
      R"("d":{"mode":"full","accepted":{"mode":"full","unasked":["read_inside"]}}})");
  auto a = permit_project_mode_get(*db_, "/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chosen, PermitMode::medium);
  EXPECT_EQ(a->mode, PermitMode::safe);
  EXPECT_TRUE(a->waits_for_acceptance);
  auto b = permit_project_mode_get(*db_, "/b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->mode, PermitMode::safe);
  EXPECT_FALSE(b->waits_for_acceptance);
  auto c = permit_project_mode_get(*db_, "/c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->custom, (PermitKinds{K::read_inside, K::web}));
  EXPECT_TRUE(c->waits_for_acceptance);
  auto d = permit_project_mode_get(*db_, "/d");  // an acceptance without "at" counts as none
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->waits_for_acceptance);
}

TEST_F(ChoicesTest, UnreadableMapReadsAsEmpty) {
  for (const char* stored : {R"({"a":{"mode":"medium","custom":["web","bogus"]}})", R"({"a":{"custom":[]}})",
                             R"({"a":{"mode":"strict"}})", R"({"a":{"mode":"safe"}} x)", "[]", "{",
                             R"({"a":{"mode":"full","accepted":{"mode":"full","unasked":["nope"],"at":"x"}}})"}) {
    put("permit.projects", stored);
    EXPECT_TRUE(permit_projects_load(*db_).empty()) << stored;
    EXPECT_EQ(permit_project_mode_get(*db_, "/a"), std::nullopt) << stored;
  }
}

TEST_F(ChoicesTest, LaterDuplicateKeyWins) {
  put("permit.projects", R"({"a":{"mode":"safe"},"a":{"mode":"medium"}})");
  auto map = permit_projects_load(*db_);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["a"].mode, PermitMode::medium);
}

TEST_F(ChoicesTest, CorruptMapIsNotOverwritten) {
  const std::string corrupt = R"({"other/project":{"mode":"full","custom":["web","bogus"]}})";
  put("permit.projects", corrupt);
  auto set = permit_project_mode(*db_, "/work/app", PermitMode::safe, std::nullopt);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "the stored permission choices of the projects cannot be read; nothing was changed");
  auto clear = permit_project_mode(*db_, "/work/app", std::nullopt, std::nullopt);
  ASSERT_FALSE(clear);
  EXPECT_EQ(get("permit.projects"), corrupt);
  EXPECT_TRUE(events().empty());
}

TEST_F(ChoicesTest, ClearingRewritesTheMapAndJournals) {
  ASSERT_TRUE(permit_project_mode(*db_, "/keep", PermitMode::medium, std::nullopt));
  auto none = permit_project_mode(*db_, "/Nothing/Here", std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(permit_project_mode(*db_, "/keep", std::nullopt, std::nullopt));
  EXPECT_EQ(get("permit.projects"), "{}");
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_TRUE(ev[0].starts_with(R"(permit_project_mode {"project":"keep","accepted":{"mode":"medium",)")) << ev[0];
  EXPECT_EQ(ev[1], R"(permit_project_mode {"project":"Nothing/Here","mode":null})");
  EXPECT_EQ(ev[2], R"(permit_project_mode {"project":"keep","mode":null})");
}

TEST_F(ChoicesTest, ConcurrentChangesKeepEveryProject) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = permit_project_mode(*db_, fmt::format("/p{}/{}", t, i), PermitMode::medium, std::nullopt);
        EXPECT_TRUE(r) << r.error().display();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(permit_projects_load(*db_).size(), 30u);
}

TEST_F(ChoicesTest, FailedWriteLeavesTheMap) {
  ASSERT_TRUE(permit_project_mode(*db_, "/a", PermitMode::medium, std::nullopt));
  const std::string before = get("permit.projects");
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->exec("CREATE TRIGGER no_change BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'read only'); END;"));
  }
  auto r = permit_project_mode(*db_, "/b", PermitMode::full, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("read only"), std::string::npos);
  EXPECT_EQ(get("permit.projects"), before);
}

}  // namespace
}  // namespace tv
