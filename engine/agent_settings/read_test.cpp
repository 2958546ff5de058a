#include "engine/agent_settings/read.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

TEST(HookSettingsRead, UnreadableFilesNameTheProblemAndTheCopies) {
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  test::write_file(path + ".tollivane-20260101-101010.bak", "{}");
  test::write_file(path + ".tollivane-20251231-090000.bak", "{}");
  test::write_file(path + ".bak", "{}");
  test::write_file(dir.file("other.json.tollivane-20260101-101010.bak"), "{}");
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"{\n  \"a\": tru\n}", " at line 2 column "},
      {"[]", "it does not hold an object"},
      {"\"text\"", "it does not hold an object"},
      {"\xEF\xBB\xBF", "syntax error"},
      {R"({"hooks": null})", "its hooks are not in the shape the CLI documents"},
      {R"({"hooks": {"PreToolUse": {}}})", "its hooks are not in the shape the CLI documents"},
      {"{\"a\": \"\xc3\x28\"}", "index 7"},
  };
  for (const auto& c : cases) {
    test::write_file(path, c.text);
    auto r = agent_settings_read(path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, "unreadable");
    EXPECT_EQ(r.error().file, path);
    EXPECT_NE(r.error().reason.find(c.reason), std::string::npos) << c.text << " -> " << r.error().reason;
    EXPECT_EQ(r.error().message(), path + " cannot be read as settings: " + r.error().reason);
    EXPECT_EQ(r.error().copies, (std::vector<std::string>{path + ".tollivane-20251231-090000.bak",
                                                          path + ".tollivane-20260101-101010.bak"}));
  }
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_EQ(agent_settings_read(path).error().code, "unreadable");
}

TEST(HookSettingsErrors, JsonFormsAndMessages) {
  HookInstallError missing;
  missing.code = "program_missing";
  missing.path = "/x/tollivane-hook";
  EXPECT_EQ(hook_install_error_json(missing).dump(), R"({"code":"program_missing","path":"/x/tollivane-hook"})");
  EXPECT_EQ(missing.message(), "the hook program is not at /x/tollivane-hook");

  HookInstallError written = hook_error_of("not_as_written", "/s.json");
  EXPECT_EQ(hook_install_error_json(written).dump(), R"({"code":"not_as_written","file":"/s.json","copy":null})");
  EXPECT_EQ(written.message(), "/s.json does not hold what was written");

  HookInstallError bad = hook_error_of("unreadable", "/s.json", "why");
  bad.copies = {"/a"};
  EXPECT_EQ(hook_install_error_json(bad).dump(), R"({"code":"unreadable","file":"/s.json","reason":"why","copies":["/a"]})");
  EXPECT_EQ(hook_error_could_not_write("f", "r").message(), "could not write f: r");
  EXPECT_EQ(hook_error_of("busy", "f").message(), "another change to f is in progress");
  EXPECT_EQ(hook_error_of("changed_meanwhile", "f").message(), "f was changed by someone else, nothing was written");
  EXPECT_EQ(hook_error_of("status_line_taken", "f").message(),
            "f names a status line of the owner's own, which was left as it is");
}

}  // namespace
}  // namespace tv
