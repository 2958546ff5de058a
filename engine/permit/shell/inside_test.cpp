#include "engine/permit/shell/inside.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/permit/shell/path_text.h"
#include "platform/folders.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

TEST(InsideKeys, PathIsInside) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"C:/work/app/src", "C:\\Work\\App", true},
      {"C:/work/app", "C:/work/app/", true},
      {"C:/work/apple", "C:/work/app", false},
      {"\\\\?\\C:\\Work\\App\\x", "c:/work/app", true},
      {"/home/ana/x", "/home/ana", true},
      {"/home/anna", "/home/ana", false},
      {"/", "/", false},  // an empty folder key holds nothing, not even itself
      {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_inside(path_key(c.path), c.folder), c.inside) << c.path;
}

TEST(InsideKeys, ProjectExtraAndTempFolders) {
  ShellProject p;
  p.project_folder = "C:/p";
  p.extra_folders = {"D:\\lib"};
  EXPECT_TRUE(path_inside_project(p, "C:\\P\\x"));
  EXPECT_TRUE(path_inside_project(p, "d:/lib/y"));
  EXPECT_FALSE(path_inside_project(p, "/tmp/x"));
  p.temp_folder = "/private/tmp/run";
  EXPECT_TRUE(path_inside_project(p, "/tmp/run/x"));
  EXPECT_TRUE(path_inside_project(p, "/private/tmp/run"));
  EXPECT_TRUE(path_inside_project(p, "/tmp/other"));  // any /tmp counts once there is a temp folder
  EXPECT_TRUE(path_inside_project(p, "/private/tmp"));
  EXPECT_FALSE(path_inside_project(p, "/tmpx/a"));
  EXPECT_FALSE(path_inside_project(p, "/nowhere-that-is/x"));
}

TEST(InsideKeys, EqualsAnyIsEqualityOnly) {
  std::vector<std::string> folders = {"C:\\Work\\App\\", "/srv/x"};
  EXPECT_TRUE(path_equals_any(folders, "c:/work/app"));
  EXPECT_TRUE(path_equals_any(folders, "/srv/./x"));
  EXPECT_FALSE(path_equals_any(folders, "c:/work/app/src"));
  EXPECT_FALSE(path_equals_any({}, "c:/work/app"));
}

TEST(InsideAllowed, AllowedFoldersCountAsInside) {
  ShellProject p;
  p.project_folder = "C:/p";
  p.allowed_folders = {"E:\\shared"};
  EXPECT_TRUE(path_inside_allowed(p, "C:/p/a"));
  EXPECT_TRUE(path_inside_allowed(p, "e:/shared/a"));
  EXPECT_FALSE(path_inside_allowed(p, "e:/sharedx"));
}

class InsideLinkedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.file("real/sub"));
    fs::create_directories(dir_.file("elsewhere"));
    fs::create_directory_symlink(dir_.file("real"), dir_.file("linked"));
    fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file("real/escape"));
    project_.project_folder = dir_.file("project");
    project_.linked_folder = dir_.file("linked");
  }
  test::TempDir dir_;
  ShellProject project_;
};

TEST_F(InsideLinkedTest, RealLocationDecides) {
  EXPECT_TRUE(path_inside_allowed(project_, dir_.file("linked/sub")));
  // Not there yet: judged by the nearest folder that is.
  EXPECT_TRUE(path_inside_allowed(project_, dir_.file("linked/sub/new/file.txt")));
  // A link inside that points elsewhere leads outside.
  EXPECT_FALSE(path_inside_allowed(project_, dir_.file("linked/escape/x")));
  // Only paths written inside the linked folder are looked at.
  EXPECT_FALSE(path_inside_allowed(project_, dir_.file("real/sub")));
}

TEST_F(InsideLinkedTest, UnresolvableLinkedFolderHoldsNothing) {
  project_.linked_folder = dir_.file("gone");
  EXPECT_FALSE(path_inside_allowed(project_, dir_.file("gone/x")));
}

TEST(InsideProfile, OverrideAndSystemValue) {
  {
    KnownFolderOverride profile("C:\\Users\\name");
    EXPECT_EQ(known_folder_path(), "C:/Users/name");
    {
      KnownFolderOverride none(std::nullopt);
      EXPECT_EQ(known_folder_path(), std::nullopt);
    }
    EXPECT_EQ(known_folder_path(), "C:/Users/name");
  }
  auto home = platform::home_dir();
  if (home && !home->empty()) {
    EXPECT_EQ(known_folder_path(), path_text_forward(*home));
  } else {
    EXPECT_EQ(known_folder_path(), std::nullopt);
  }
}

TEST(InsideText, CurrentFolderAndForwardText) {
  EXPECT_EQ(current_folder_known(std::string("/nowhere-that-is/x")), std::nullopt);
  EXPECT_EQ(current_folder_known(std::string("\\nowhere-that-is")), std::nullopt);
  EXPECT_EQ(current_folder_known(std::string("C:/p")), "C:/p");
  EXPECT_EQ(current_folder_known(std::nullopt), std::nullopt);
  EXPECT_EQ(path_text_forward("C:\\a\\b/c"), "C:/a/b/c");
  EXPECT_EQ(path_text_forward("a\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tv
