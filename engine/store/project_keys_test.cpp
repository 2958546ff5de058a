#include "engine/store/project_keys.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

// Keys keep the case of the path: on Linux /home/Me and /home/me are two folders.
TEST(PathKeys, ProjectPathKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:/Users/Me/Proj/", "C:\\Users\\Me\\Proj"},
      {"C:\\", "C:\\"},
      {"D:\\\\", "D:\\"},
      {"a/", "a\\"},
      {"", ""},
      {"C:\\a\\..\\b", "C:\\a\\..\\b"},
      {"/home/Me/x//", "\\home\\Me\\x"},
      {"C:\\Ärger\\ÖL", "C:\\Ärger\\ÖL"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(project_path_key(in), want) << in;
  EXPECT_NE(project_path_key("/srv/TVPROJ"), project_path_key("/srv/tvproj"));
  EXPECT_NE(project_path_key("C:\\a\\..\\b"), path_key("C:\\a\\..\\b"));
}

TEST(PathKeys, SharedPathTexts) {
  EXPECT_EQ(path_key("C:\\a\\..\\..\\b"), "c:/b");
  EXPECT_EQ(path_key("a/../.."), "");
  EXPECT_EQ(path_key("\\\\?\\C:\\X"), path_key("C:/X/"));
  EXPECT_EQ(path_key("\\\\?\\UNC\\srv\\share\\x"), "srv/share/x");
  EXPECT_EQ(path_clean("/"), "/");
  EXPECT_EQ(path_clean("//srv/share"), "/srv/share");
  EXPECT_EQ(path_clean("\\\\srv\\share"), "srv\\share");
  EXPECT_EQ(path_clean("\\\\?\\C:\\x"), "?\\C:\\x");
  EXPECT_EQ(path_strip_verbatim("//?/UNC/"), "//");
  EXPECT_EQ(path_strip_verbatim("//?/"), "");
  EXPECT_EQ(path_strip_verbatim("//x/y"), "//x/y");
}

struct Row {
  std::string path, key, name, kind;
  int64_t hidden = 0;
  std::string created_at;
};

Row row_of(Conn& c, int64_t id) {
  auto st = c.query("SELECT path, path_key, name, kind, hidden, created_at FROM projects WHERE id=?1", id);
  EXPECT_TRUE(st && st->step().value_or(false));
  return Row{st->text(0), st->text(1), st->text(2), st->text(3), st->int64(4), st->text(5)};
}

int64_t project_count(Conn& c) {
  auto st = c.query("SELECT count(*) FROM projects");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st->int64(0);
}

TEST(ProjectFind, KindHiddenAndName) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db) << db.error().display();
  auto c = (*db)->lock();
  struct Case {
    const char* path;
    const char* kind;
    int64_t hidden;
    const char* name;
  } cases[] = {
      {"/tmp", "generated", 1, "tmp"},
      {"/private/var/folders/ab/T/x", "generated", 1, "x"},
      {"C:\\Users\\Me\\AppData\\Local\\Temp", "generated", 1, "Temp"},
      {"C:\\Users\\Me\\.claude\\projects\\p", "generated", 1, "p"},
      {"C:\\Users\\Me\\Documents\\Codex\\2025-01-31\\thread", "chat", 0, "thread"},
      {"C:\\Users\\Me\\Documents\\Codex\\notes", "real", 0, "notes"},
      {"C:\\Users\\Me\\Documents\\Codex\\2025-1-31\\t", "real", 0, "t"},
      {"C:\\tmp\\x", "real", 0, "x"},
      {"C:\\Work\\Shop\\", "real", 0, "Shop"},
      {"C:\\", "real", 0, "C:"},
  };
  for (const auto& k : cases) {
    auto id = project_find_by_path(*c, k.path);
    ASSERT_TRUE(id) << k.path << ": " << id.error().display();
    Row r = row_of(*c, *id);
    EXPECT_EQ(r.path, k.path);
    EXPECT_EQ(r.key, project_path_key(k.path));
    EXPECT_EQ(r.kind, k.kind) << k.path;
    EXPECT_EQ(r.hidden, k.hidden) << k.path;
    EXPECT_EQ(r.name, k.name) << k.path;
    EXPECT_EQ(r.created_at.size(), 24u) << r.created_at;
    EXPECT_TRUE(r.created_at.ends_with("Z"));
  }
}

TEST(ProjectFind, SameFolderWrittenDifferentlyFindsFirstRow) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db) << db.error().display();
  auto c = (*db)->lock();
  auto first = project_find_by_path(*c, "/work/Shop/");
  ASSERT_TRUE(first);
  auto second = project_find_by_path(*c, "/work/Shop");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(project_count(*c), 1);
  EXPECT_EQ(row_of(*c, *first).path, "/work/Shop/");
  // A folder that differs only in case is another folder, and another project.
  auto other = project_find_by_path(*c, "/work/shop");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_EQ(project_count(*c), 2);
}

// Two writers on their own connections race for the same new folders; each must get the
// row the other may have made first, never a unique-constraint failure.
TEST(ProjectFind, RacingWritersAgreeOnOneRow) {
  test::TempDir dir;
  std::string file = dir.file("tollivane.db");
  auto a = db_open(file);
  ASSERT_TRUE(a) << a.error().display();
  auto b = db_open(file);
  ASSERT_TRUE(b) << b.error().display();
  constexpr int kFolders = 300;
  std::vector<int64_t> ids_a(kFolders, -1), ids_b(kFolders, -1);
  std::vector<std::string> errors_a, errors_b;
  auto worker = [&](Db& db, std::vector<int64_t>& ids, std::vector<std::string>& errors) {
    for (int i = 0; i < kFolders; ++i) {
      auto c = db.lock();
      auto id = project_find_by_path(*c, "/home/me/race/" + std::to_string(i));
      if (id) {
        ids[i] = *id;
      } else {
        errors.push_back(id.error().display());
      }
    }
  };
  std::thread ta(worker, std::ref(**a), std::ref(ids_a), std::ref(errors_a));
  std::thread tb(worker, std::ref(**b), std::ref(ids_b), std::ref(errors_b));
  ta.join();
  tb.join();
  EXPECT_TRUE(errors_a.empty()) << errors_a.front();
  EXPECT_TRUE(errors_b.empty()) << errors_b.front();
  EXPECT_EQ(ids_a, ids_b);
  auto c = (*a)->lock();
  EXPECT_EQ(project_count(*c), kFolders);
}

}  // namespace
}  // namespace tv
