#include "engine/permit/shell/inside.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/base/path_text.h"
#include "engine/permit/shell/check.h"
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
      {"C:/Work/App/src", "C:\\Work\\App", true},
      {"C:/work/app/src", "C:\\Work\\App", false},  // names compare exactly, as Linux does
      {"C:/work/app", "C:/work/app/", true},
      {"C:/work/apple", "C:/work/app", false},
      {"\\\\?\\C:\\Work\\App\\x", "C:/Work/App", true},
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
  EXPECT_TRUE(path_inside_project(p, "C:\\p\\x"));
  EXPECT_FALSE(path_inside_project(p, "C:\\P\\x"));
  EXPECT_TRUE(path_inside_project(p, "D:/lib/y"));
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
  EXPECT_TRUE(path_equals_any(folders, "C:/Work/App"));
  EXPECT_FALSE(path_equals_any(folders, "c:/work/app"));
  EXPECT_TRUE(path_equals_any(folders, "/srv/./x"));
  EXPECT_FALSE(path_equals_any(folders, "c:/work/app/src"));
  EXPECT_FALSE(path_equals_any({}, "c:/work/app"));
}

TEST(InsideAllowed, AllowedFoldersCountAsInside) {
  ShellProject p;
  p.project_folder = "C:/p";
  p.allowed_folders = {"E:\\shared"};
  EXPECT_TRUE(path_inside_allowed(p, "C:/p/a"));
  EXPECT_TRUE(path_inside_allowed(p, "E:/shared/a"));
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


class InsideWordTest : public ::testing::Test {
 protected:
  InsideWordTest() : home_(std::string("C:/Users/ann")) {
    project_.project_folder = "C:/p";
    project_.allowed_folders = {"D:\\data"};
    project_.shell_folders = {"C:\\tools"};
  }
  ShellCheck check() { return shell_check_new(project_, ShellDialect::powershell); }

  KnownFolderOverride home_;
  ShellProject project_;
};

TEST_F(InsideWordTest, WordInsideAndNoted) {
  struct Case {
    const char* word;
    bool inside;
    const char* noted;  // nullptr: nothing noted
  } cases[] = {
      {"src\\a.txt", true, nullptr},
      {"nul", true, nullptr},
      {"D:/data/x", true, nullptr},    // an allowed folder
      {"C:/tools/bin/x", true, nullptr},  // a shell folder
      {"..\\..\\Windows\\System32\\x.dll", false, "C:/p/../../Windows/System32/x.dll"},
      {"C:/Users/ann/.ssh", false, "C:/Users/ann/.ssh"},
      {"\\\\?\\C:\\Windows", false, "C:/Windows"},
      {"HKLM:\\Software\\X", false, nullptr},
      {"$unset/x", false, nullptr},  // cannot be placed
      {"%USERPROFILE%", false, nullptr},
  };
  for (const auto& c : cases) {
    ShellCheck k = check();
    EXPECT_EQ(shell_path_word_inside(k, c.word), c.inside) << c.word;
    if (c.noted) {
      EXPECT_EQ(k.noted_paths, std::vector<std::string>{c.noted}) << c.word;
    } else {
      EXPECT_TRUE(k.noted_paths.empty()) << c.word;
    }
  }
}

TEST_F(InsideWordTest, UnknownCurrentFolder) {
  ShellCheck k = check();
  k.current_folder.reset();
  EXPECT_FALSE(shell_path_word_inside(k, "..\\..\\Windows\\System32\\x.dll"));
  EXPECT_FALSE(shell_path_word_inside(k, "x"));
  EXPECT_TRUE(k.noted_paths.empty());  // under the placeholder: never noted
  EXPECT_TRUE(shell_path_word_inside(k, "C:/p/x"));
  EXPECT_TRUE(shell_path_word_inside(k, "D:/data/x"));

  // The variable test refuses everything while the folder is unknown.
  EXPECT_FALSE(shell_word_path_inside(k, "D:/data/x"));
  k.current_folder = "/nowhere-that-is/sub";
  EXPECT_FALSE(shell_word_path_inside(k, "D:/data/x"));
}

TEST_F(InsideWordTest, VariableTestNeverNotes) {
  ShellCheck k = check();
  EXPECT_TRUE(shell_word_path_inside(k, "D:/data/x"));
  EXPECT_TRUE(shell_word_path_inside(k, "C:/tools/x"));
  EXPECT_TRUE(shell_word_path_inside(k, "src"));
  EXPECT_FALSE(shell_word_path_inside(k, "C:/Windows"));
  EXPECT_FALSE(shell_word_path_inside(k, "$unset/x"));
  EXPECT_TRUE(k.noted_paths.empty());
}

TEST_F(InsideWordTest, CheckModesAndOwnedTest) {
  ShellCheck k = check();
  // Without the mode only the project context counts, and an outside word is noted.
  EXPECT_FALSE(shell_path_check(false, k, "D:/data/x"));
  EXPECT_EQ(k.noted_paths, std::vector<std::string>{"D:/data/x"});
  EXPECT_TRUE(shell_path_check(true, k, "D:/data/y"));
  EXPECT_TRUE(shell_path_ok_or_note(k, "./x"));
  EXPECT_FALSE(shell_path_ok_or_note(k, "~"));  // not expanded: "~" alone is no path it can place
  EXPECT_EQ(k.noted_paths.size(), 1u);
  EXPECT_FALSE(shell_path_ok_owned(k, "C:/Windows"));
  EXPECT_TRUE(shell_path_ok_owned(k, "C:/p"));
  EXPECT_EQ(k.noted_paths.size(), 1u);
}

}  // namespace
}  // namespace tv
