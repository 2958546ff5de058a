#include "engine/host/drafts_clean.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

// The mail tables are the mail area's; this fixture stands in for the columns read here and
// for its template boxes (one box: codes K1, K2 of template 4 "Pro licence").
class DraftsClean : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.db();
    auto c = db->lock();
    ASSERT_TRUE(c->exec("CREATE TABLE mails(id INTEGER PRIMARY KEY, direction TEXT, state TEXT, deleted INTEGER, "
                        "draft TEXT NOT NULL DEFAULT '', draft_json TEXT NOT NULL DEFAULT '')"));
    ASSERT_TRUE(c->exec("CREATE TABLE codes(code TEXT, mail_id INTEGER)"));
    ASSERT_TRUE(c->exec("INSERT INTO codes(code) VALUES('K1'), ('K2')"));
  }
  void mail(int64_t id, const std::string& draft, const std::string& json = "{}", const std::string& state = "waiting",
            const std::string& direction = "in") {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO mails(id, direction, state, deleted, draft, draft_json) VALUES(?1, ?2, ?3, 0, ?4, ?5)",
                       id, direction, state, draft, json));
  }
  std::pair<std::string, std::string> row(int64_t id) {
    auto c = db->lock();
    auto st = c->query("SELECT draft, draft_json FROM mails WHERE id=?1", id);
    EXPECT_TRUE(st && st->step().value_or(false));
    return {st->text(0), st->text(1)};
  }
  int held(int64_t id) {
    auto c = db->lock();
    auto st = c->query("SELECT count(*) FROM codes WHERE mail_id=?1", id);
    EXPECT_TRUE(st && st->step().value_or(false));
    return static_cast<int>(st->int64(0));
  }
  DraftCodeServices services() {
    DraftCodeServices s;
    s.placeholders_find = [](std::string_view draft, bool markers) {
      std::vector<std::string> out;
      if (draft.find("{code}") != std::string_view::npos) out.emplace_back("{code}");
      if (markers && draft.find("[[") != std::string_view::npos) out.emplace_back("[[key]]");
      return out;
    };
    s.template_choose = [this](Conn& conn, int64_t mail_id, const std::string& draft, const std::string&, bool,
                               const std::string& no_box, const std::string& box_empty,
                               int64_t) -> Result<TemplateChosen> {
      ++chooses;
      if (fail_choose) return std::unexpected(Error("disk I/O error"));
      TemplateChosen out{draft, {}};
      const size_t at = out.draft.find("{code}");
      if (at == std::string::npos) return out;
      if (no_boxes) {
        out.draft.replace(at, 6, no_box);
        return out;
      }
      auto st = conn.query("SELECT rowid, code FROM codes WHERE mail_id IS NULL ORDER BY rowid LIMIT 1");
      if (!st) return std::unexpected(st.error());
      if (!st->step().value_or(false)) {
        std::string marker = box_empty;
        marker.replace(marker.find("{n}"), 3, "Pro licence");
        out.draft.replace(at, 6, marker);
        return out;
      }
      const int64_t rowid = st->int64(0);
      out.draft.replace(at, 6, st->text(1));
      if (auto r = conn.run("UPDATE codes SET mail_id=?1 WHERE rowid=?2", mail_id, rowid); !r)
        return std::unexpected(r.error());
      out.filled.push_back({4, "Pro licence"});
      return out;
    };
    s.codes_release_stale = [this](Conn&) -> Result<void> {
      ++releases;
      return {};
    };
    return s;
  }
  test::TempDb dir;
  std::shared_ptr<Db> db;
  int chooses = 0, releases = 0;
  bool fail_choose = false, no_boxes = false;
};

TEST_F(DraftsClean, CodesAreFilledAndNotedThenDashesReplaced) {
  mail(1, "Your key: {code}. Thanks", R"({"by":"agent","changes":"not a list"})");
  mail(2, "Nothing to fill here, just code talk");
  mail(3, "Key {code} — enjoy", "{}", "sent");            // not waiting
  mail(4, "Second key {code}", R"({"changes":["Tone kept"]})");
  mail(5, "Third key {code}");                             // the box is empty by now
  mail(6, "A rule's draft — kept", R"({"by":"rule"})");
  mail(7, "Well — that is it – bye", "not json");
  drafts_clean_up(*db, services(), 1000);

  EXPECT_EQ(row(1).first, "Your key: K1. Thanks");
  EXPECT_EQ(row(1).second,
            R"({"by":"agent","changes":["Key from your template Pro licence"],"code_template_id":4,)"
            R"("code_template":"Pro licence"})");
  EXPECT_EQ(held(1), 1);
  EXPECT_EQ(row(4).second,
            R"({"changes":["Tone kept","Key from your template Pro licence"],"code_template_id":4,)"
            R"("code_template":"Pro licence"})");
  EXPECT_EQ(row(5).first, "Third key [[licence key: no free code left in the box of template \"Pro licence\"]]");
  EXPECT_EQ(row(2).first, "Nothing to fill here, just code talk");
  EXPECT_EQ(row(3).first, "Key {code} — enjoy");
  EXPECT_EQ(row(6).first, "A rule's draft — kept");
  EXPECT_EQ(row(7).first.find("—"), std::string::npos) << row(7).first;
  EXPECT_EQ(row(7).first.find("–"), std::string::npos) << row(7).first;
  EXPECT_EQ(releases, 3);
}

TEST_F(DraftsClean, JapaneseMarkersAndAFailureEndsOnlyTheFirstPass) {
  ASSERT_TRUE(settings_set(*db, "studio.lang", "ja"));
  no_boxes = true;
  mail(1, "キー: {code}");
  drafts_clean_up(*db, services(), 1000);
  EXPECT_EQ(row(1).first, "キー: [[ライセンスキー: このプロジェクトにはコードのボックスがあるテンプレートがありません]]");

  no_boxes = false;
  fail_choose = true;
  chooses = 0;
  mail(2, "Key {code} — here");
  mail(3, "Key {code} again");
  drafts_clean_up(*db, services(), 2000);
  EXPECT_EQ(chooses, 1);  // the pass ended at the first failure
  EXPECT_EQ(held(2), 0);
  EXPECT_NE(row(2).first.find("{code}"), std::string::npos);
  EXPECT_EQ(row(2).first.find("—"), std::string::npos) << "the dash pass still ran";
}

}  // namespace
}  // namespace tv
