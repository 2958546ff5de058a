#include "engine/api/file_changes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// A project folder in a temporary tree and a Trash in an injected data folder.
class FileChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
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

  test::TempDb dir_{"data"};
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

TEST_F(FileChanges, TransferMovesRenamesAndCopiesInsideTheProject) {
  file("a.txt");
  file("tree/one.txt");
  file("tree/sub/two.txt");
  file("taken.txt");
  file("linked/plain.txt");
  ASSERT_EQ(::symlink(dir_.file("outside").c_str(), (root_ + "/linked/out").c_str()), 0);
  fs::create_directories(root_ + "/piped");
  ASSERT_EQ(::mkfifo((root_ + "/piped/fifo").c_str(), 0600), 0);
  struct Case {
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"path", "a.txt"}, {"parent", "tree"}, {"name", "b.txt"}}, "null"},
      {{{"path", "tree"}, {"name", "copy"}, {"copy", true}}, "null"},
      {{{"path", "tree"}, {"parent", "tree/sub"}, {"name", "in"}}, "files_inside"},
      {{{"path", "tree"}, {"parent", "tree"}, {"name", "in"}, {"copy", true}}, "files_inside"},
      {{{"path", "taken.txt"}, {"name", "copy"}}, "files_exists"},
      {{{"path", "tree"}, {"name", "taken.txt"}, {"copy", true}}, "files_exists"},
      {{{"path", "linked"}, {"name", "moved"}}, "files_link"},
      {{{"path", "linked"}, {"name", "copied"}, {"copy", true}}, "files_link"},
      {{{"path", "piped"}, {"name", "piped2"}, {"copy", true}}, "files_io"},
      {{{"path", ""}, {"name", "x"}}, "files_protected"},
      {{{"path", "taken.txt"}, {"name", "nul.txt"}}, "files_name"},
      {{{"path", "taken.txt"}, {"parent", "../outside"}, {"name", "x"}}, "files_outside"},
      {{{"path", "missing.txt"}, {"name", "x"}}, "files_io"},
      {{{"path", "taken.txt"}}, "\"the request does not say `name`\""},
  };
  for (const auto& c : cases) EXPECT_EQ(run("project_file_transfer", c.args), c.want) << c.args.dump();
  EXPECT_FALSE(fs::exists(root_ + "/a.txt"));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/tree/b.txt"));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/copy/one.txt"));
  EXPECT_EQ(test::read_file(root_ + "/copy/sub/two.txt"), "x");
  EXPECT_TRUE(fs::is_regular_file(root_ + "/tree/sub/two.txt"));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/copy/b.txt"));
  // Refused transfers make nothing: no half copy, no move of a tree holding a link.
  for (const char* none : {"copied", "moved", "tree/sub/in", "tree/in", "piped2/fifo"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/" + none))) << none;
  EXPECT_TRUE(fs::exists(root_ + "/linked/plain.txt"));
  EXPECT_TRUE(fs::is_empty(dir_.file("outside")));
}

TEST_F(FileChanges, ACaseOnlyRenameAndTheSameNameAgain) {
  file("readme.md");
  EXPECT_EQ(run("project_file_transfer", {{"path", "readme.md"}, {"name", "README.md"}}), "null");
  EXPECT_TRUE(fs::is_regular_file(root_ + "/README.md"));
  EXPECT_FALSE(fs::exists(root_ + "/readme.md"));

  struct stat before {};
  ASSERT_EQ(::stat((root_ + "/README.md").c_str(), &before), 0);
  EXPECT_EQ(run("project_file_transfer", {{"path", "README.md"}, {"name", "README.md"}}), "null");
  struct stat after {};
  ASSERT_EQ(::stat((root_ + "/README.md").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  // Two names of one file look like one entry in two letter cases: the move goes through the
  // temporary name, finds the target taken, and gives the entry its name back.
  ASSERT_EQ(::link((root_ + "/README.md").c_str(), (root_ + "/Readme.md").c_str()), 0);
  EXPECT_EQ(run("project_file_transfer", {{"path", "README.md"}, {"name", "Readme.md"}}), "files_exists");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "Readme.md"}));
}

TEST_F(FileChanges, RenameThroughATemporaryName) {
  file("notes.txt");
  file("other.txt");
  const int dir = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_TRUE(rename_through_temporary(dir, "notes.txt", "Notes.txt"));
  EXPECT_EQ(rename_through_temporary(dir, "Notes.txt", "other.txt").error(), "files_exists");
  EXPECT_EQ(rename_through_temporary(dir, "gone.txt", "x.txt").error(), "files_io");
  ::close(dir);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Notes.txt", "other.txt"}));
}

TEST_F(FileChanges, ATreeOfMoreThanAHundredThousandEntriesIsRefused) {
  fs::create_directories(root_ + "/many");
  for (int i = 0; i < 100000; ++i) {
    const int fd = ::open((root_ + "/many/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The folder and its 100000 files are 100001 entries.
  EXPECT_EQ(run("project_file_transfer", {{"path", "many"}, {"name", "more"}, {"copy", true}}), "files_many");
  EXPECT_EQ(run("project_file_trash", {{"path", "many"}, {"confirmed", true}}), "files_many");
  EXPECT_FALSE(fs::exists(root_ + "/more"));
  ASSERT_TRUE(fs::remove(root_ + "/many/0"));
  EXPECT_EQ(run("project_file_transfer", {{"path", "many"}, {"name", "moved"}}), "null");
}

// A folder of the project keeps trading places with a link to a folder outside while files
// are made, copied and moved into it: every change lands inside or is refused, and nothing
// outside is ever touched.
TEST_F(FileChanges, ALinkSwappedInBetweenCheckAndActIsRefused) {
  file("a.txt");
  file("tree/one.txt");
  fs::create_directories(root_ + "/sub");
  ASSERT_EQ(::symlink(dir_.file("outside").c_str(), (root_ + "/decoy").c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (root_ + "/sub").c_str(), AT_FDCWD, (root_ + "/decoy").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  int landed = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    const std::string results[] = {
        run("project_file_make", {{"parent", "sub"}, {"name", "m" + n}}),
        run("project_file_transfer", {{"path", "tree"}, {"parent", "sub"}, {"name", "c" + n}, {"copy", true}}),
        run("project_file_transfer", {{"path", "a.txt"}, {"parent", "sub"}, {"name", "a" + n}}),
    };
    for (const auto& r : results) (r == "null" ? landed : refused)++;
    // Bring a.txt back for the next round wherever it went inside the project.
    for (const char* at : {"sub", "decoy"}) {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(root_ + "/" + at)))
        fs::rename(root_ + "/" + at + "/a" + n, root_ + "/a.txt", ec);
    }
    if (i > 200 && swaps > 200 && landed > 0 && refused > 0) break;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(landed, 0);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(fs::is_empty(dir_.file("outside")));
}

}  // namespace
}  // namespace tv
