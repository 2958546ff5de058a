#include "engine/hook_setup/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

TEST(HookSettingsRead, MissingBlankAndMarkedFiles) {
  test::TempDir dir;
  auto none = agent_settings_read(dir.file("none.json"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->text);
  EXPECT_EQ(none->object, Json::object());

  test::write_file(dir.file("blank.json"), "  \n\n ");
  auto blank = agent_settings_read(dir.file("blank.json"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->text, "  \n\n ");
  EXPECT_EQ(blank->object, Json::object());

  test::write_file(dir.file("bom.json"), "\xEF\xBB\xBF\xEF\xBB\xBF{\"b\": 1, \"a\": 2}");
  auto bom = agent_settings_read(dir.file("bom.json"));
  ASSERT_TRUE(bom) << bom.error().message();
  EXPECT_EQ(bom->text, "\xEF\xBB\xBF\xEF\xBB\xBF{\"b\": 1, \"a\": 2}");
  EXPECT_EQ(bom->object.dump(), R"({"b":1,"a":2})");  // file order kept

  test::write_file(dir.file("shapes.json"), R"({"hooks": {"Stop": [1, "x"]}})");
  auto shapes = agent_settings_read(dir.file("shapes.json"));
  ASSERT_TRUE(shapes);
  auto found = hooks_found(shapes->object);
  EXPECT_TRUE(found.entries.empty());
  EXPECT_EQ(found.others, 0);
}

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

TEST(HookSettingsRecognise, TheHookProgramInAnyFolderAndCase) {
  struct Case {
    Json value;
    bool ours;
  } cases[] = {
      {{{"type", "command"}, {"command", "\"C:\\Program Files\\T\\TOLLIVANE-HOOK.EXE\""}}, true},
      {{{"type", "command"}, {"command", " /home/a/.local/share/tollivane/bin/tollivane-hook "}}, true},
      {{{"type", "command"}, {"command", "C:/x/tollivane-hook.exe Guard"}}, false},
      {{{"type", "command"}, {"command", "C:/x/tollivane-hook.exe.bak"}}, false},
      {{{"type", "script"}, {"command", "C:/x/tollivane-hook.exe"}}, false},
      {{{"type", "command"}}, false},
      {"tollivane-hook", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_program_command(c.value), c.ours) << c.value.dump();

  EXPECT_EQ(status_line_ours({{"statusLine", {{"type", "command"}, {"command", "\"C:/a b/tollivane-hook.exe\" StatusLine"}}}}),
            "C:/a b/tollivane-hook.exe");
  EXPECT_EQ(status_line_ours({{"statusLine", {{"type", "command"}, {"command", "C:/a/tollivane-hook.exe statusline"}}}}),
            std::nullopt);
  EXPECT_EQ(status_line_ours({{"statusLine", {{"type", "text"}, {"command", "C:/a/tollivane-hook.exe StatusLine"}}}}),
            std::nullopt);
}

TEST(HookSettingsRecognise, FoundEntriesAndOtherCommands) {
  Json object = Json::parse(R"({
    "hooks": {
      "PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "mine.sh"},
                                      {"type": "command", "command": "/d/bin/tollivane-hook", "args": ["Guard"]}]},
        {"hooks": "not a list"},
        7
      ],
      "Stop": [{"hooks": [{"type": "command", "command": "/d/bin/tollivane-hook", "args": ["Stop"]}, 3]}]
    },
    "statusLine": {"type": "command", "command": "/d/bin/tollivane-hook StatusLine"}
  })");
  auto found = hooks_found(object);
  EXPECT_EQ(found.others, 2);
  EXPECT_EQ(found.entries, (std::vector<HookEntry>{{"PreToolUse", "Bash", "/d/bin/tollivane-hook", true},
                                                   {"Stop", std::nullopt, "/d/bin/tollivane-hook", false},
                                                   {"StatusLine", std::nullopt, "/d/bin/tollivane-hook", false}}));
}

TEST(HookSettingsWanted, NineEntriesInOrder) {
  auto all = hooks_wanted("P", true, true);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.front(), (HookEntry{"PreToolUse", "AskUserQuestion|ExitPlanMode", "P", false}));
  EXPECT_EQ(all.back(), (HookEntry{"PreToolUse", "Bash|PowerShell", "P", true}));
  std::vector<std::string> events;
  for (const auto& e : all) events.push_back(e.event);
  EXPECT_EQ(events, (std::vector<std::string>{"PreToolUse", "PermissionRequest", "Notification", "Stop", "SessionStart",
                                              "SessionEnd", "InstructionsLoaded", "ConfigChange", "PreToolUse"}));
  EXPECT_TRUE(hooks_wanted("P", false, false).empty());
  EXPECT_EQ(hooks_wanted("P", false, true).size(), 1u);
  EXPECT_EQ(hook_entry_mode(all.back()), "Guard");
  EXPECT_EQ(hook_entry_mode(all[3]), "Stop");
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
