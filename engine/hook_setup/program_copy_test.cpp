#include "engine/hook_setup/program_copy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

std::vector<std::string> bin_names(const std::string& data) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(data + "/bin")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HookProgramCopy, InstallsReplacesAndClearsSetAsideCopies) {
  test::TempDir dir;
  const std::string data = dir.file("data");
  const std::string source = dir.file("delivered");
  test::write_file(source, "version 1");
  EXPECT_EQ(hook_program_path(data), data + "/bin/tollivane-hook");

  auto first = hook_program_install(source, data);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, hook_program_path(data));
  EXPECT_EQ(test::read_file(*first), "version 1");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // Same bytes: nothing written, set-aside copies stay until a real write.
  test::write_file(data + "/bin/tollivane-hook.old-1", "older");
  ASSERT_TRUE(hook_program_install(source, data));
  EXPECT_EQ(bin_names(data), (std::vector<std::string>{"tollivane-hook", "tollivane-hook.old-1"}));

  test::write_file(source, "version 2");
  ASSERT_TRUE(hook_program_install(source, data));
  EXPECT_EQ(test::read_file(hook_program_path(data)), "version 2");
  EXPECT_EQ(bin_names(data), std::vector<std::string>{"tollivane-hook"});
}

TEST(HookProgramCopy, AMissingProgramChangesNothing) {
  test::TempDir dir;
  const std::string data = dir.file("data");
  fs::create_directories(dir.file("folder"));
  for (const std::string& source : {dir.file("none"), dir.file("folder")}) {
    auto r = hook_program_install(source, data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "program_missing");
    EXPECT_EQ(r.error().message(), "the hook program is not at " + source);
  }
  EXPECT_FALSE(fs::exists(data));
}

TEST(HookProgramCopy, AnUnwritableFolderIsCouldNotWrite) {
  test::TempDir dir;
  const std::string source = dir.file("delivered");
  test::write_file(source, "x");
  test::write_file(dir.file("data"), "a file where the data folder should be");
  auto r = hook_program_install(source, dir.file("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "could_not_write");
  EXPECT_EQ(r.error().file, hook_program_path(dir.file("data")));
}

}  // namespace
}  // namespace tv
