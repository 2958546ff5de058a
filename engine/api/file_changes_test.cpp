#include "engine/api/file_changes.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/host/context.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// A project folder in a temporary tree and a Trash in an injected data folder.
class FileChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db_open(dir_.file("data/tollivane.db"));
    ASSERT_TRUE(db) << db.error().display();
    ctx_.db = *db;
    root_ = fs::canonical(dir_.file(".")).string() + "/proj";
    fs::create_directories(root_);
    fs::create_directories(dir_.file("outside"));
    auto c = ctx_.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at, added) VALUES (?1, ?1, 'p', 'x', 1)",
                       root_));
    id_ = c->last_insert_rowid();
  }
  void file(const std::string& rel) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << "x";
  }
  std::string run(std::string_view name, Json args) {
    args["project"] = id_;
    auto out = api_dispatch(ctx_, name, args);
    if (out.is_answered()) return out.answer;
    return out.refusal.get().is_object() ? out.refusal.get()["code"].get<std::string>() : out.refusal.get().dump();
  }

  test::TempDir dir_;
  test::ScopedEnv data_{"XDG_DATA_HOME", dir_.file("xdg")};
  EngineContext ctx_;
  std::string root_;
  int64_t id_ = 0;
};

TEST(FileNames, TheRulesOfNewNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"CON", false},   {"com1.txt", false}, {"aux.log", false},  {"end.", false},           {"end ", false},
      {"a:b", false},   {"a/b", false},      {"..", false},       {"", false},               {"t\x01", false},
      {"c\xc2\x85", false}, {"LPT\xc2\xb9", false}, {"COM0", true}, {".env", true},         {"caf\xc3\xa9", true},
      {std::string(240, 'a'), true},        {std::string(241, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_is_valid(c.name), c.ok) << c.name;
}

TEST_F(FileChanges, MakeFilesAndFoldersWithoutReplacingOrLeavingTheProject) {
  file("f.txt");
  ASSERT_EQ(::symlink(dir_.file("outside").c_str(), (root_ + "/out").c_str()), 0);
  struct Case {
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"name", "new.txt"}}, "null"},
      {{{"name", "dir"}, {"folder", true}}, "null"},
      {{{"parent", "dir"}, {"name", "inner.txt"}}, "null"},
      {{{"name", "new.txt"}}, "files_exists"},
      {{{"parent", "f.txt"}, {"name", "x"}}, "files_folder"},
      {{{"name", ".GIT"}, {"folder", true}}, "files_protected"},
      {{{"name", "CON"}}, "files_name"},
      {{{"parent", "out"}, {"name", "escape.txt"}}, "files_link"},
      {{{"parent", "../outside"}, {"name", "escape.txt"}}, "files_outside"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("project_file_make", c.args), c.want) << c.args.dump();
  EXPECT_TRUE(fs::is_regular_file(root_ + "/new.txt"));
  EXPECT_TRUE(fs::is_directory(root_ + "/dir"));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/dir/inner.txt"));
  EXPECT_TRUE(fs::is_empty(dir_.file("outside")));
}

TEST_F(FileChanges, TrashMovesTheEntryIntoTheDesktopTrash) {
  file("old/notes.txt");
  file("keep.txt");
  fs::create_directories(root_ + "/linked");
  ASSERT_EQ(::symlink(dir_.file("outside").c_str(), (root_ + "/linked/out").c_str()), 0);
  EXPECT_EQ(run("project_file_trash", {{"path", "keep.txt"}}), "files_confirm");
  EXPECT_EQ(run("project_file_trash", {{"path", "keep.txt"}, {"confirmed", "yes"}}), "files_confirm");
  EXPECT_EQ(run("project_file_trash", {{"path", ""}, {"confirmed", true}}), "files_protected");
  EXPECT_EQ(run("project_file_trash", {{"path", "linked"}, {"confirmed", true}}), "files_link");
  EXPECT_EQ(run("project_file_trash", {{"path", "linked/out"}, {"confirmed", true}}), "files_link");
  EXPECT_EQ(run("project_file_trash", {{"path", ".git"}, {"confirmed", true}}), "files_protected");
  EXPECT_EQ(run("project_file_trash", {{"path", "old"}, {"confirmed", true}}), "null");
  EXPECT_FALSE(fs::exists(root_ + "/old"));
  EXPECT_TRUE(fs::is_regular_file(dir_.file("xdg/Trash/files/old/notes.txt")));
  EXPECT_TRUE(fs::is_regular_file(dir_.file("xdg/Trash/info/old.trashinfo")));
  EXPECT_TRUE(fs::exists(root_ + "/keep.txt"));
  EXPECT_TRUE(fs::exists(root_ + "/linked/out"));
}

}  // namespace
}  // namespace tv
