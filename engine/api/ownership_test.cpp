#include "engine/api/ownership.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/owner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

constexpr uid_t kNobody = 65534;

std::string me_name() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : std::to_string(geteuid());
}

uid_t owner_uid(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// Waits for the folder's job to leave "working".
Json owner_wait_done(const std::string& path) {
  Json status;
  test::wait_until(
      [&] {
        status = project_owner_status(path);
        return !status["work"].is_null() && status["work"]["step"] != "working";
      },
      std::chrono::seconds(20), std::chrono::milliseconds(5));
  return status;
}

// A folder of `files` files (with the folder itself, files + 1 entries), all given to nobody.
void owner_tree_for_nobody(const std::string& root, int files) {
  std::filesystem::create_directories(root);
  for (int i = 0; i < files; ++i) test::write_file(root + "/f" + std::to_string(i), "x");
  ASSERT_EQ(lchown(root.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  for (int i = 0; i < files; ++i)
    ASSERT_EQ(lchown((root + "/f" + std::to_string(i)).c_str(), kNobody, static_cast<gid_t>(-1)), 0);
}

TEST(FolderOwnership, OwnFolderWithoutRepositoryIsMine) {
  test::TempDir dir;
  const Json status = project_owner_status("  " + dir.path() + "\n");
  EXPECT_EQ(status.dump(), Json({{"can", true},
                                 {"me", me_name()},
                                 {"folder", me_name()},
                                 {"repository", nullptr},
                                 {"mine", true},
                                 {"work", nullptr}})
                               .dump());
  // Nothing there: no owner read, and that counts as mine.
  const Json gone = project_owner_status(dir.file("absent"));
  EXPECT_TRUE(gone["folder"].is_null());
  EXPECT_TRUE(gone["mine"].get<bool>());
}

TEST(FolderOwnership, NotAFolderIsRefused) {
  test::TempDir dir;
  test::write_file(dir.file("plain"), "x");
  std::filesystem::create_directory_symlink(dir.path(), dir.file("link"));
  for (const std::string& path : {dir.file("plain"), dir.file("link"), dir.file("absent")}) {
    auto got = project_make_mine(" " + path + " ", {});
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), path + " is no folder here");
  }
}

TEST(FolderOwnership, FolderOfAnotherUserIsTakenBack) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  test::TempDir dir;
  const std::string root = dir.file("shop");
  owner_tree_for_nobody(root, 3);
  std::filesystem::create_directories(root + "/.git/objects");
  ASSERT_EQ(lchown((root + "/.git").c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  // A link to a file outside: the link is taken, its target never touched.
  test::write_file(dir.file("outside"), "keep");
  ASSERT_EQ(lchown(dir.file("outside").c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  std::filesystem::create_symlink(dir.file("outside"), root + "/link");

  const Json before = project_owner_status(root);
  EXPECT_EQ(before["folder"], "nobody");
  EXPECT_EQ(before["repository"], "nobody");
  EXPECT_FALSE(before["mine"].get<bool>());

  std::atomic<int> notified{0};
  auto begun = project_make_mine(root + "/", [&notified] { ++notified; });
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(begun->dump(), R"({"begun":true})");
  const Json after = owner_wait_done(root);
  EXPECT_EQ(after["work"]["step"], "done") << after.dump();
  // The folder, three files, .git, .git/objects and the link.
  EXPECT_EQ(after["work"]["done"], 7);
  EXPECT_EQ(after["work"]["failed"], 0);
  EXPECT_FALSE(after["work"]["ended_ms"].is_null());
  EXPECT_TRUE(after["mine"].get<bool>());
  EXPECT_EQ(owner_uid(root + "/f2"), 0u);
  EXPECT_EQ(owner_uid(dir.file("outside")), kNobody);
  // The notifier is called after the job is marked ended.
  test::wait_until([&] { return notified.load() != 0; }, std::chrono::seconds(20), std::chrono::milliseconds(5));
  EXPECT_EQ(notified.load(), 1);
}

TEST(FolderOwnership, FailuresAreCountedAndTwentyReasonsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  test::TempDir dir;
  const std::string root = dir.file("many");
  owner_tree_for_nobody(root, 24);  // 25 entries
  OwnerTools tools = owner_tools_default();
  int calls = 0;
  tools.take = [&calls](const std::string& path) -> Result<void> {
    if (++calls <= 3) return platform::owner_take(path);
    return std::unexpected(Error("Operation not permitted"));
  };
  auto begun = project_make_mine(root, {}, tools);
  ASSERT_TRUE(begun) << begun.error();
  const Json after = owner_wait_done(root);
  EXPECT_EQ(after["work"]["step"], "failed");
  EXPECT_EQ(after["work"]["done"], 3);
  EXPECT_EQ(after["work"]["failed"], 22);
  ASSERT_EQ(after["work"]["not_taken"].size(), 20u);
  EXPECT_NE(after["work"]["not_taken"][0].get<std::string>().find(": Operation not permitted"), std::string::npos);
}

TEST(FolderOwnership, OneJobPerFolderAndAThreadThatCannotStartFailsTheJob) {
  test::TempDir dir;
  const std::string root = dir.file("one");
  std::filesystem::create_directories(root + "/sub");
  OwnerTools held = owner_tools_default();
  std::function<void()> pending;
  held.start = [&pending](std::function<void()> work, std::string&) {
    pending = std::move(work);
    return true;
  };
  ASSERT_EQ(project_make_mine(root, {}, held)->dump(), R"({"begun":true})");
  // Another spelling of the same folder while the job works.
  ASSERT_EQ(project_make_mine(" " + root + "/ ", {}, held)->dump(), R"({"begun":false})");
  EXPECT_EQ(project_owner_status(root)["work"]["step"], "working");
  EXPECT_TRUE(project_owner_status(root)["work"]["ended_ms"].is_null());
  pending();
  const Json done = project_owner_status(root);
  EXPECT_EQ(done["work"]["step"], "done");
  EXPECT_EQ(done["work"]["done"], 2);

  OwnerTools broken = owner_tools_default();
  broken.start = [](std::function<void()>, std::string& why) {
    why = "Resource temporarily unavailable";
    return false;
  };
  auto refused = project_make_mine(root, {}, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Resource temporarily unavailable");
  EXPECT_EQ(project_owner_status(root)["work"]["step"], "failed");
  // Not stuck: the next start begins again with its counts at zero.
  ASSERT_EQ(project_make_mine(root, {}, held)->dump(), R"({"begun":true})");
  EXPECT_EQ(project_owner_status(root)["work"]["done"], 0);
  pending();
}

}  // namespace
}  // namespace tv
