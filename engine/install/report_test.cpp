#include "engine/install/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <map>

#include "platform/installer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// What `sha256sum` says of each file, by name.
std::map<std::string, std::string> sha256sum_of(const std::string& folder, const std::vector<std::string>& names) {
  std::string command = "cd '" + folder + "' && sha256sum";
  for (const auto& n : names) command += " '" + n + "'";
  std::map<std::string, std::string> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    std::string l(line);
    if (l.size() > 66) out[l.substr(66, l.size() - 67)] = l.substr(0, 64);
  }
  pclose(pipe);
  return out;
}

class InstallReport : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.file("home")};
  test::ScopedEnv data{"XDG_DATA_HOME", dir.file("home/.local/share")};
  test::ScopedEnv desktop{"XDG_DESKTOP_DIR", dir.file("home/Desktop")};
};

TEST_F(InstallReport, FilesWithSizesAndTheDigestsOfSha256sum) {
  const std::string app = dir.file("app");
  fs::create_directories(app + "/lib/deep");
  test::write_file(app + "/tollivane", std::string(200000, 'x'));
  test::write_file(app + "/lib/b.so", "library");
  test::write_file(app + "/lib/deep/a.dat", "");
  test::write_file(app + "/A.txt", "upper");
  auto report = install_report(app);
  ASSERT_TRUE(report) << report.error();
  const auto expected = sha256sum_of(app, {"tollivane", "lib/b.so", "lib/deep/a.dat", "A.txt"});
  ASSERT_EQ(expected.size(), 4u);
  const Json& files = (*report)["files"];
  ASSERT_EQ(files.size(), 4u);
  std::vector<std::string> order;
  for (const auto& f : files) {
    order.push_back(f["path"]);
    EXPECT_EQ(f["sha256"], expected.at(f["path"].get<std::string>())) << f.dump();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A.txt", "lib/b.so", "lib/deep/a.dat", "tollivane"}));
  EXPECT_EQ(files[3]["size"], 200000);
  EXPECT_EQ((*report)["folder"], app);
  EXPECT_TRUE((*report)["version"].is_null());
  EXPECT_TRUE((*report)["run"].is_null());
}

TEST_F(InstallReport, LinksAreRefusedAndAMissingFolderIsEmpty) {
  const std::string app = dir.file("app");
  fs::create_directories(app);
  test::write_file(dir.file("elsewhere"), "x");
  fs::create_symlink(dir.file("elsewhere"), app + "/link");
  EXPECT_EQ(install_report(app).error(), "a link in the installed folder is not followed");
  fs::create_directory_symlink(app, dir.file("app-link"));
  EXPECT_EQ(install_report(dir.file("app-link")).error(), "a link at the installed folder is not followed");
  auto missing = install_report(dir.file("absent"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["files"], Json::array());
}

TEST_F(InstallReport, ShortcutsAtMostThreeFoldersDown) {
  fs::create_directories(dir.file("home/Desktop"));
  test::write_file(dir.file("home/Desktop/TOLLIVANE.DESKTOP"), "[Desktop Entry]\n");
  const std::string apps = dir.file("home/.local/share/applications");
  fs::create_directories(apps + "/1/2/3/4");
  test::write_file(apps + "/1/2/3/tollivane.desktop", "three");
  test::write_file(apps + "/1/2/3/4/tollivane.desktop", "four");
  fs::create_directories(apps + "/tollivane.desktop");  // a folder of that name
  auto report = install_report(dir.file("absent"));
  ASSERT_TRUE(report) << report.error();
  std::vector<std::string> found;
  for (const auto& s : (*report)["shortcuts"]) found.push_back(s["path"]);
  EXPECT_EQ(found, (std::vector<std::string>{dir.file("home/Desktop/TOLLIVANE.DESKTOP"),
                                             apps + "/1/2/3/tollivane.desktop"}));
  EXPECT_EQ((*report)["shortcuts"][1]["size"], 5);
}

class FakeInstaller : public platform::InstallerWindows {
 public:
  std::vector<platform::InstallerWindow> list;
  bool answers = true;
  std::vector<platform::InstallerWindow> children(uint64_t) override { return list; }
  std::string title(uint64_t) override { return "Setup - Tollivane"; }
  bool click(uint64_t) override { return answers; }
};

platform::InstallerWindow installer_control(uint64_t id, std::string cls, uint32_t style, std::string text,
                                            uint32_t pid = 7, bool visible = true, std::optional<int> state = {}) {
  platform::InstallerWindow w;
  w.id = id;
  w.class_name = std::move(cls);
  w.style = style;
  w.text = std::move(text);
  w.pid = pid;
  w.visible = visible;
  w.check_state = state;
  return w;
}

TEST(InstallerPage, ControlsAndTexts) {
  FakeInstaller fake;
  fake.list = {
      installer_control(1, "Button", 0, "&Next >"),
      installer_control(2, "BUTTON", 2, "&Delete the application data too", 7, true, 1),
      installer_control(3, "button", 7, "Options"),                                 // group box
      installer_control(4, "button", 14, "Command link"),                           // command link
      installer_control(5, "Static", 0, "Welcome & hello"),                         // a text, not a control
      installer_control(6, "button", 0, "Hidden", 7, false),                         // not visible
      installer_control(7, "button", 0, "Other program", 8),                         // another process
      installer_control(8, "button", 3, "Start now", 7, true, std::nullopt),         // did not answer
      installer_control(9, "button", 0x08000001, "Cancel"),                          // disabled
  };
  const Json page = installer_page_read(fake, 42, 7);
  EXPECT_EQ(page["window"], 42);
  EXPECT_EQ(page["title"], "Setup - Tollivane");
  EXPECT_EQ(page["controls"].dump(),
            R"([{"id":1,"label":"Next >","check":false,"checked":false,"enabled":true},)"
            R"({"id":2,"label":"Delete the application data too","check":true,"checked":true,"enabled":true},)"
            R"({"id":8,"label":"Start now","check":true,"checked":false,"enabled":true},)"
            R"({"id":9,"label":"Cancel","check":false,"checked":false,"enabled":false}])");
  EXPECT_EQ(page["texts"].dump(),
            R"(["&Next >","&Delete the application data too","Options","Command link","Welcome & hello",)"
            R"("Start now","Cancel"])");
  EXPECT_TRUE(control_is_delete_data_option(fake.list[1]));
  EXPECT_FALSE(control_is_delete_data_option(fake.list[0]));
  EXPECT_TRUE(installer_button_click(fake, 1));
  fake.answers = false;
  EXPECT_EQ(installer_button_click(fake, 1).error(), "the installer window did not answer");
  // This system lists no installer windows of its own.
  EXPECT_EQ(installer_page_read(platform::installer_windows(), 1, 1)["controls"], Json::array());
}

TEST(InstallerPicture, UsableOrWhyNot) {
  auto picture = [](uint32_t w, uint32_t h, std::array<uint8_t, 4> fill) {
    std::vector<uint8_t> px;
    for (uint32_t i = 0; i < w * h; ++i) px.insert(px.end(), fill.begin(), fill.end());
    return px;
  };
  EXPECT_EQ(installer_picture_check(0, 5, {}).error(), "the installer image is empty");
  EXPECT_EQ(installer_picture_check(4, 4, picture(4, 4, {0, 0, 0, 255})).error(),
            "the installer drew an empty or black picture");
  auto drawn = picture(4, 4, {0, 0, 0, 255});
  drawn[20] = 200;
  EXPECT_TRUE(installer_picture_check(4, 4, drawn));
  // Alpha alone differs: still one colour.
  auto alpha = picture(2, 1, {9, 9, 9, 255});
  alpha[7] = 1;
  EXPECT_FALSE(installer_picture_check(2, 1, alpha));
  drawn[40] = 0xC1, drawn[41] = 0x07, drawn[42] = 0xFB, drawn[43] = 0xA7;
  EXPECT_EQ(installer_picture_check(4, 4, drawn).error(),
            "the installer drew an incomplete picture smaller than its window");
}

}  // namespace
}  // namespace tv
