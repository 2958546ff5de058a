#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tests/support/wait.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

struct WatchSeen {
  std::mutex lock;
  std::vector<std::string> paths;
  bool has(const std::string& p) {
    std::lock_guard g(lock);
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  }
  std::vector<std::string> copy() {
    std::lock_guard g(lock);
    return paths;
  }
};

TEST(FolderWatch, ReportsWritesBelowTheRootAndFilesOfFoldersThatAppearButNoReads) {
  test::TempDir dir;
  fs::create_directories(dir.file("root/old"));
  std::ofstream(dir.file("root/old/read-me.txt")) << "x";
  std::ofstream(dir.file("root/old/gone.jsonl")) << "x";
  WatchSeen seen;
  auto watch = platform::folder_watch_start({dir.file("root")}, [&](platform::FolderChanges c) {
    std::lock_guard g(seen.lock);
    for (auto& p : c.paths) seen.paths.push_back(std::move(p));
  });
  ASSERT_TRUE(watch) << watch.error().display();

  // A read of a file is no change.
  { std::ifstream(dir.file("root/old/read-me.txt")).get(); }
  // A file in an existing folder, and one deeper in a folder made after the watch.
  std::ofstream(dir.file("root/old/a.jsonl")) << "1\n";
  fs::create_directories(dir.file("root/new/deeper"));
  std::ofstream(dir.file("root/new/deeper/b.jsonl")) << "1\n";
  ASSERT_TRUE(test::wait_until([&] { return seen.has(dir.file("root/old/a.jsonl")); }));
  // A folder made and filled elsewhere, then moved in whole.
  fs::create_directories(dir.file("outside/c"));
  std::ofstream(dir.file("outside/c/c.jsonl")) << "1\n";
  fs::rename(dir.file("outside/c"), dir.file("root/c"));
  ASSERT_TRUE(test::wait_until([&] { return seen.has(dir.file("root/c/c.jsonl")); }));
  ASSERT_TRUE(test::wait_until([&] { return seen.has(dir.file("root/new/deeper/b.jsonl")); }));
  for (const auto& p : seen.copy()) EXPECT_NE(p, dir.file("root/old/read-me.txt"));

  // A removal is reported too; the watch ends when dropped.
  fs::remove(dir.file("root/old/gone.jsonl"));
  ASSERT_TRUE(test::wait_until([&] { return seen.has(dir.file("root/old/gone.jsonl")); }));
  watch->reset();
}

TEST(FolderWatch, AMissingRootIsAnError) {
  test::TempDir dir;
  auto watch = platform::folder_watch_start({dir.file("nowhere")}, [](platform::FolderChanges) {});
  ASSERT_FALSE(watch);
  EXPECT_NE(watch.error().display().find("nowhere"), std::string::npos);
}

}  // namespace
}  // namespace tv
