#include "engine/explain/facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// 2026-03-10 12:00 UTC; the local offset is one hour east.
constexpr FactsClock kFactsClock{1773144000000, 60};

class FactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    project_ = dir_.file("p");
    fs::create_directories(project_);
    ASSERT_TRUE(db_->lock()->exec("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(1, 'p', 'p', 'p', '2026-01-01')"));
  }
  ExplainRequest bash(const std::string& command, PermitKind kind = PermitKind::command_inside) {
    ExplainRequest r;
    r.tool = "Bash";
    r.input = Json{{"command", command}};
    r.project.project_folder = project_;
    r.provider = "claude";
    r.native_id = "native-run-1";
    r.kind = kind;
    return r;
  }
  void session(const std::string& id, const std::string& native, const std::string& title) {
    auto c = db_->lock();
    auto st = c->query(
        "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, title_user) "
        "VALUES(?1, 'claude', ?2, 1, ?1, ?1, ?3)",
        id, native, title);
    ASSERT_TRUE(st && st->step());
  }
  void written(const std::string& session_id, const std::string& path, const std::string& ts) {
    auto c = db_->lock();
    auto st = c->query("INSERT INTO file_writes(session_id, path, path_key, tool, ts) VALUES(?1, ?2, ?3, 'Write', ?4)",
                       session_id, path, project_path_key(path), ts);
    ASSERT_TRUE(st && st->step());
  }
  std::vector<std::string> facts(const ExplainRequest& r, const char* lang = "en") {
    return explain_facts(*db_, r, lang, kFactsClock);
  }
  void files(const std::string& folder, int n) {
    fs::create_directories(folder);
    for (int i = 0; i < n; ++i) test::write_file(folder + "/f" + std::to_string(i), "");
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
  std::string project_;
};

TEST_F(FactsTest, DeletionsCountedAndNamed) {
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) test::write_file(project_ + "/" + f, "x");
  files(project_ + "/build", 12);
  EXPECT_EQ(facts(bash("rm -rf a.txt b.txt c.txt build")),
            (std::vector<std::string>{"It deletes a.txt, b.txt, c.txt for good: a file deleted this way does not go "
                                      "to the Recycle Bin or the Trash and cannot be brought back.",
                                      "It deletes the folder build with everything in it (12 files), for good."}));
  for (const char* f : {"d.txt", "e.txt"}) test::write_file(project_ + "/" + f, "x");
  const std::vector<std::string> five = facts(bash("rm a.txt b.txt c.txt d.txt e.txt"), "ja");
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0], "a.txt、b.txt、c.txt、ほか2件を完全に削除します。この方法で削除したファイルはごみ箱に入らず、元に戻せません。");
  EXPECT_EQ(facts(bash("rm gone.txt")), std::vector<std::string>{"gone.txt is not there now, so there is nothing to delete."});
}

TEST_F(FactsTest, FolderCountStopsPastTenThousand) {
  files(project_ + "/exact", 10000);
  EXPECT_EQ(facts(bash("rm -rf exact")),
            std::vector<std::string>{"It deletes the folder exact with everything in it (10000 files), for good."});
  test::write_file(project_ + "/exact/one-more", "");
  EXPECT_EQ(facts(bash("rm -rf exact")),
            std::vector<std::string>{
                "It deletes the folder exact with everything in it (more than 10,000 files), for good."});
}

TEST_F(FactsTest, OutsideNetworkAndUndo) {
  struct Case {
    std::string command;
    PermitKind kind;
    std::vector<std::string> facts;
  } cases[] = {
      {"git push", PermitKind::command_inside,
       {"It connects to the internet or to another computer (git push)."}},
      {"git status", PermitKind::command_inside, {}},
      {"\"C:\\\\Tools\\\\CURL.EXE\" https://example.com", PermitKind::command_inside,
       {"It works outside the project's folder: C:\\Tools.", "It connects to the internet or to another computer (curl)."}},
      {"curl a; wget b; curl c", PermitKind::command_inside,
       {"It connects to the internet or to another computer (curl, wget)."}},
      {"dropdb shop", PermitKind::destructive, {"What it does cannot be undone."}},
      {"cat /etc/hostname", PermitKind::command_outside, {"It works outside the project's folder: /etc."}},
  };
  for (const Case& c : cases) EXPECT_EQ(facts(bash(c.command, c.kind)), c.facts) << c.command;
  EXPECT_EQ(facts(bash("cat /etc/hostname", PermitKind::command_outside), "ja"),
            std::vector<std::string>{"プロジェクトのフォルダーの外で作業します: /etc"});
  test::write_file(project_ + "/x", "");
  const std::vector<std::string> both = facts(bash("rm x", PermitKind::destructive));
  ASSERT_EQ(both.size(), 1u);
  EXPECT_TRUE(both[0].starts_with("It deletes x for good")) << both[0];
}

TEST_F(FactsTest, LastWriters) {
  session("s1", "native-other-123456", "  Fix the parser  ");
  session("s2", "native-run-1", "");
  session("s3", "abcdefghijklmnop", "");
  const std::string a = project_ + "/a.txt", b = project_ + "/b.txt", c = project_ + "/c.txt";
  written("s1", a, "2026-03-10T09:30:00Z");        // today, local 10:30
  written("s2", b, "2026-03-09T22:15:00+00:00");   // local 23:15 the day before
  written("s3", c, "2026-03-10T11:00:00.250Z");
  const std::string d = project_ + "/d.txt";
  written("s1", d, "not a time");
  ExplainRequest edit;
  edit.tool = "Edit";
  edit.project.project_folder = project_;
  edit.provider = "claude";
  edit.native_id = "native-run-1";
  const auto of = [&](const std::string& file, const char* lang = "en") {
    edit.input = Json{{"file_path", file}};
    return facts(edit, lang);
  };
  EXPECT_EQ(of(a), std::vector<std::string>{"Another session, \"Fix the parser\", wrote a.txt at 10:30."});
  EXPECT_EQ(of("b.txt"), std::vector<std::string>{"This same session wrote b.txt itself, at 2026-03-09 23:15."});
  EXPECT_EQ(of(c, "ja"), std::vector<std::string>{"c.txtは、別のセッション「abcdefgh」が12:00に書いたファイルです。"});
  EXPECT_TRUE(of(project_ + "/never.txt").empty());
  EXPECT_TRUE(of(d).empty());
  // A run without its own id never counts as the writer.
  edit.native_id.clear();
  edit.provider = "claude";
  session("s4", "", "");
  EXPECT_EQ(of("b.txt"), std::vector<std::string>{"Another session, \"native-r\", wrote b.txt at 2026-03-09 23:15."});
}

TEST_F(FactsTest, TimesRead) {
  EXPECT_EQ(rfc3339_ms("1970-01-01T00:00:01Z"), 1000);
  EXPECT_EQ(rfc3339_ms("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(rfc3339_ms("1970-01-01T00:00:00.5Z"), 500);
  EXPECT_FALSE(rfc3339_ms("1970-13-01T00:00:00Z"));
  EXPECT_FALSE(rfc3339_ms("yesterday"));
  EXPECT_FALSE(rfc3339_ms("1970-01-01T00:00:00"));
}

}  // namespace
}  // namespace tv
