#include "engine/run/language.h"

#include <gtest/gtest.h>

#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(ReplyLanguageByCode, Table) {
  struct Row {
    const char* code;
    const char* name;  // empty: none
    const char* script;
  };
  const std::vector<Row> rows = {
      {"fa", "Persian", "the Persian alphabet"},
      {"tr", "Turkish", "the Turkish Latin alphabet with its own letters"},
      {"hi", "Hindi", "Devanagari"},
      {"ko", "Korean", "Hangul"},
      {"vi", "Vietnamese", "the Vietnamese alphabet"},
      {"id", "Indonesian", "the Latin alphabet"},
      {"en", "", ""},
      {"PL", "", ""},
      {"fa-IR", "", ""},
      {"", "", ""},
  };
  for (const Row& r : rows) {
    auto lang = reply_language_by_code(r.code);
    if (!*r.name) {
      EXPECT_FALSE(lang) << r.code;
      continue;
    }
    ASSERT_TRUE(lang) << r.code;
    EXPECT_EQ(lang->code, r.code);
    EXPECT_EQ(lang->english, r.name);
    EXPECT_EQ(lang->script, r.script);
  }
}

TEST(ReplyLanguage, FromSettings) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db);
  auto lang_of = [&]() -> std::string {
    auto l = reply_language(**db);
    return l ? l->english : "none";
  };
  ASSERT_TRUE(settings_set(**db, "lang", "ja"));
  EXPECT_EQ(lang_of(), "Japanese");
  ASSERT_TRUE(settings_set(**db, "lang.reply", "none"));
  EXPECT_EQ(lang_of(), "none");
  ASSERT_TRUE(settings_set(**db, "lang.reply", "  pl "));
  EXPECT_EQ(lang_of(), "Polish");
  ASSERT_TRUE(settings_set(**db, "lang.reply", "en"));
  EXPECT_EQ(lang_of(), "none");
  ASSERT_TRUE(settings_set(**db, "lang.reply", "PL"));
  EXPECT_EQ(lang_of(), "none");
  ASSERT_TRUE(settings_set(**db, "lang.reply", " "));
  ASSERT_TRUE(settings_set(**db, "lang", " "));
  ASSERT_TRUE(settings_set(**db, "studio.lang.reply", "ar"));
  EXPECT_EQ(lang_of(), "Arabic");
}

}  // namespace
}  // namespace tv
