#include "engine/run/start.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/agent_programs.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

Json args_of(const char* options_json) {
  Json args = Json::object();
  args["options"] = *json_parse_strict(options_json);
  return args;
}

TEST(StartOptions, ReadsAnObjectByName) {
  Options o = run_options_parse(args_of(
      R"({"model":"m1","effort":"high","speed":null,"permission_mode":"plan","env":[["A","1"],["B",""]],)"
      R"("account":-3,"provider":"codex","limits":{"tool_calls":7,"millis":5},"other":true})"));
  EXPECT_EQ(o.model, "m1");
  EXPECT_EQ(o.effort, "high");
  EXPECT_EQ(o.speed, std::nullopt);
  EXPECT_EQ(o.permission_mode, "plan");
  EXPECT_EQ(o.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(o.account, -3);
  EXPECT_EQ(o.provider, "codex");
  RunLimits limits;
  limits.tool_calls = 7;
  limits.millis = 5;
  EXPECT_EQ(o.limits, limits);
  EXPECT_EQ(o.helper, std::nullopt);
}

TEST(StartOptions, ReadsAnArrayByPosition) {
  Options o = run_options_parse(args_of(R"(["m", null, null, "plan"])"));
  Options want;
  want.model = "m";
  want.permission_mode = "plan";
  EXPECT_EQ(o, want);

  o = run_options_parse(args_of(R"([null,null,null,null,[],9223372036854775807,"grok",[1,2,3,4,5,6,7]])"));
  EXPECT_EQ(o.account, INT64_MAX);
  EXPECT_EQ(o.provider, "grok");
  ASSERT_TRUE(o.limits);
  EXPECT_EQ(o.limits->tool_calls, 1u);
  EXPECT_EQ(o.limits->retries_of_a_tool, 7u);
}

TEST(StartOptions, AnythingUnreadableGivesAllDefaults) {
  const char* bad[] = {
      R"({"provider":"codex","model":5})",          // a wrong type drops the good members too
      R"(["m",null,null,"plan",[],null,null,null,null])",  // nine elements
      R"({"env":[["A","1"],["B"]]})",              // a pair of one
      R"({"env":[["A",1]]})",
      R"({"env":null})",
      R"({"env":{"A":"1"}})",
      R"({"account":1.0})",
      R"({"account":9223372036854775808})",
      R"({"account":"12"})",
      R"({"limits":{"tool_calls":null}})",
      R"({"limits":{"tool_calls":-1}})",
      R"({"limits":{"tool_calls":4294967296}})",
      R"({"limits":[1,2,3,4,5,6,7,8]})",
      R"({"limits":"none"})",
      R"("claude")",
      R"(12)",
      R"(true)",
  };
  for (const char* json : bad) {
    SCOPED_TRACE(json);
    EXPECT_EQ(run_options_parse(args_of(json)), Options{});
  }
  EXPECT_EQ(run_options_parse(Json::object()), Options{});
  EXPECT_EQ(run_options_parse(Json::array()), Options{});
  EXPECT_EQ(run_options_parse(args_of("null")), Options{});
}

TEST(StartOptions, LimitsTakeDefaultsForMissingMembers) {
  Options o = run_options_parse(args_of(R"({"limits":{"tokens":10}})"));
  ASSERT_TRUE(o.limits);
  RunLimits want;
  want.tokens = 10;
  EXPECT_EQ(*o.limits, want);
  EXPECT_EQ(want.millis, 900000u);
  EXPECT_EQ(want.money_micro, 1000000u);
  EXPECT_EQ(want.tool_calls, 50u);
  EXPECT_EQ(want.model_calls, 30u);
  EXPECT_EQ(run_options_parse(args_of(R"({"limits":null})")).limits, std::nullopt);
  EXPECT_EQ(run_options_parse(args_of(R"({"limits":[]})")).limits, RunLimits{});
}

TEST(StartRunArg, ReadsOnlySigned64BitIntegers) {
  struct Case {
    const char* args;
    int64_t run;
  } cases[] = {
      {R"({"run":12})", 12},
      {R"({"run":-5})", -5},
      {R"({"run":12.0})", 0},
      {R"({"run":"12"})", 0},
      {R"({"run":18446744073709551615})", 0},
      {R"({"run":9223372036854775807})", INT64_MAX},
      {R"({"run":null})", 0},
      {R"({})", 0},
      {R"([12])", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(run_id_arg(*json_parse_strict(c.args)), c.run) << c.args;
}

// What a starter slot was called with.
struct StartCall {
  std::string kind;
  std::string folder;
  std::string name;
  std::optional<std::string> resume;
  Options options;
};

class StartDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    for (size_t i = 0; i < std::size(kKinds); ++i) {
      const std::string kind = kKinds[i];
      old_[i] = run_starter_set(
          kind, [this, kind, i](EngineContext&, const std::string& folder, const std::string& name,
                                const std::optional<std::string>& resume,
                                const Options& options) -> std::expected<int64_t, RunError> {
            calls_.push_back({kind, folder, name, resume, options});
            return 100 + static_cast<int64_t>(i);
          });
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kKinds); ++i) run_starter_set(kKinds[i], old_[i]);
  }
  std::expected<int64_t, RunError> start(const std::string& name, const Options& o, const std::string& folder = "/p") {
    return run_start_by_provider(ctx_, folder, name, o);
  }
  static Options with_provider(std::optional<std::string> provider) {
    Options o;
    o.provider = std::move(provider);
    return o;
  }

  static constexpr const char* kKinds[] = {"claude", "claude_window", "codex", "grok"};
  // The run id the planted starter of a slot answers.
  static int64_t id_of(std::string_view kind) {
    return 100 + (std::find(std::begin(kKinds), std::end(kKinds), kind) - std::begin(kKinds));
  }
  test::TempDb dir_;
  EngineContext ctx_;
  RunStarter old_[4];
  std::vector<StartCall> calls_;
};

TEST_F(StartDispatch, ABlankNameIsRefusedBeforeAnythingStarts) {
  ASSERT_TRUE(settings_set(*ctx_.db, "cli.claude.run", "window"));
  Options o;
  o.permission_mode = "nonsense";
  for (const char* name : {"", "   ", "\t\n "}) {
    auto r = start(name, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RefusedKind::name_needed);
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(StartDispatch, PermissionModesOutsideTheFourAreRefused) {
  for (const char* mode : {"plan", " plan ", "manual", "default", "", "  "}) {
    Options o;
    o.permission_mode = mode;
    EXPECT_TRUE(start("s", o)) << mode;
  }
  Options o;
  o.permission_mode = " Plan ";
  auto r = start("s", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(run_error_text(r.error()),
            "the request could not be read: a session is started in one of [\"manual\", \"plan\"], not Plan");
  EXPECT_EQ(calls_.size(), 6u);
}

TEST_F(StartDispatch, TheFolderIsNormalisedAndControlsAndRelativePathsAreRefused) {
  struct Case {
    std::string folder;
    std::string name;
    const char* passed;   // the folder the starter gets; null when refused
    const char* refusal;  // the refusal's JSON otherwise
  } cases[] = {
      {"/some/folder/", "s", "/some/folder", nullptr},
      {"/some/./x/../folder//", "s", "/some/folder", nullptr},
      {"/", "s", "/", nullptr},
      {"/..", "s", "/", nullptr},
      {"proj", "s", nullptr, R"({"code":"folder_missing","path":"proj"})"},
      {std::string("/some\0/folder", 13), "s", nullptr,
       R"({"code":"bad_request","reason":"`folder` may not hold a control character"})"},
      {"/some/folder", "my\nsession", nullptr,
       R"({"code":"bad_request","reason":"`name` may not hold a control character"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    calls_.clear();
    auto r = start(c.name, with_provider(std::nullopt), c.folder);
    if (c.passed) {
      ASSERT_TRUE(r);
      ASSERT_EQ(calls_.size(), 1u);
      EXPECT_EQ(calls_[0].folder, c.passed);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(calls_.empty());
      EXPECT_EQ(json_dump(refused_to_json(r.error())), c.refusal);
    }
  }
}

TEST_F(StartDispatch, TheProviderChoosesTheStarter) {
  struct Case {
    std::optional<std::string> provider;
    const char* kind;
  } cases[] = {
      {std::nullopt, "claude"},
      {"claude", "claude"},
      {"codex", "codex"},
      {"grok", "grok"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    Options o = with_provider(c.provider);
    o.model = "m";
    auto r = start("  my session ", o, " /some/folder ");
    ASSERT_TRUE(r) << c.provider.value_or("none");
    EXPECT_EQ(*r, id_of(c.kind));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].kind, c.kind);
    EXPECT_EQ(calls_[0].name, "my session");
    EXPECT_EQ(calls_[0].folder, "/some/folder");  // normal form; the starter checks it
    EXPECT_EQ(calls_[0].resume, std::nullopt);
    EXPECT_EQ(calls_[0].options, o);
  }
}

TEST_F(StartDispatch, OtherProvidersAreNotBuiltYet) {
  // A window slot is the setting's to choose: naming it is no provider.
  for (const char* provider : {"Claude", "gemini", "", " codex", "claude_window"}) {
    auto r = start("s", with_provider(provider));
    ASSERT_FALSE(r);
    EXPECT_EQ(run_error_text(r.error()), std::string("not built yet: starting a ") + provider + " session");
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(StartDispatch, TheRunSettingChoosesTheConsoleWindowOnlyWhenExactlyWindow) {
  struct Case {
    std::optional<const char*> setting;
    const char* kind;
  } cases[] = {
      {std::nullopt, "claude"},    {"window", "claude_window"},
      {"Window", "claude"},        {"windowed", "claude"},
      {"", "claude"},              {" window", "claude"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    if (c.setting) {
      ASSERT_TRUE(settings_set(*ctx_.db, "cli.claude.run", *c.setting));
    }
    ASSERT_TRUE(start("s", with_provider(std::nullopt)));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].kind, c.kind) << c.setting.value_or("(absent)");
  }
  // The setting is Claude Code's own: a Codex start does not look at it.
  calls_.clear();
  ASSERT_TRUE(settings_set(*ctx_.db, "cli.claude.run", "window"));
  ASSERT_TRUE(start("s", with_provider("codex")));
  EXPECT_EQ(calls_.at(0).kind, "codex");
}

TEST_F(StartDispatch, TheStartersRefusalIsPassedOnAndEmptySlotsAreNotBuiltYet) {
  run_starter_set("codex",
                  [](EngineContext&, const std::string& folder, const std::string&, const std::optional<std::string>&,
                     const Options&) -> std::expected<int64_t, RunError> {
                    return std::unexpected(RunError(refused::FolderMissing{folder}));
                  });
  auto r = start("s", with_provider("codex"), "/gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RunError(refused::FolderMissing{"/gone"}));

  run_starter_set("grok", nullptr);
  r = start("s", with_provider("grok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(run_error_text(r.error()), "not built yet: starting a grok session");
}

TEST(StartHelpFlag, FlagsAreWholeTokens) {
  struct Case {
    const char* text;
    bool known;
  } cases[] = {
      {"  --prompt-suggestions [value]  Turn on", true},
      {"(--prompt-suggestions)", true},
      {"--prompt-suggestions,--verbose", true},
      {"--prompt-suggestions-off", false},
      {"x--prompt-suggestions", false},
      {"--prompt_suggestions", false},
      {"--prompt-suggestion", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(help_text_names_flag(c.text, "--prompt-suggestions"), c.known) << c.text;
}

// A program whose help text is given, which counts how often it ran.
void help_program_write(const std::string& path, const std::string& counter, const std::string& help, int exit_code) {
  test::write_file(path, "#!/bin/sh\necho run >> '" + counter + "'\nprintf '%s\\n' '" + help + "'\nexit " +
                             std::to_string(exit_code) + "\n");
  ::chmod(path.c_str(), 0755);
}

size_t runs_of(const std::string& counter) {
  std::string text = test::read_file(counter);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(StartHelpFlag, AnUnchangedProgramIsAskedOnceAndAReplacedOneAgain) {
  test::TempDir dir;
  std::string program = dir.file("claude");
  std::string counter = dir.file("runs");
  help_program_write(program, counter, "Options: --prompt-suggestions [value]", 0);

  EXPECT_EQ(claude_help_has_flag(program, "--prompt-suggestions"), true);
  EXPECT_EQ(claude_help_has_flag(program, "--prompt-suggestions"), true);
  EXPECT_EQ(runs_of(counter), 1u);
  // Another flag is another question.
  EXPECT_EQ(claude_help_has_flag(program, "--no-such-flag"), false);
  EXPECT_EQ(runs_of(counter), 2u);

  // Replaced by a build of another size: asked again.
  help_program_write(program, counter, "Options: --verbose --and-a-longer-help-text", 0);
  EXPECT_EQ(claude_help_has_flag(program, "--prompt-suggestions"), false);
  EXPECT_EQ(runs_of(counter), 3u);
}

TEST(StartHelpFlag, AFailedHelpRunIsUnknownAndNotKept) {
  test::TempDir dir;
  std::string program = dir.file("claude");
  std::string counter = dir.file("runs");
  help_program_write(program, counter, "--prompt-suggestions", 3);
  EXPECT_EQ(claude_help_has_flag(program, "--prompt-suggestions"), std::nullopt);
  EXPECT_EQ(claude_help_has_flag(program, "--prompt-suggestions"), std::nullopt);
  EXPECT_EQ(runs_of(counter), 2u);
  EXPECT_EQ(claude_help_has_flag(dir.file("missing"), "--prompt-suggestions"), std::nullopt);
}

TEST(StartHelpFlag, TheRealClaudeCodeKnowsPromptSuggestions) {
  TV_REQUIRE_REAL_CLAUDE();
  std::string claude = test::real_claude_program();
  EXPECT_EQ(claude_help_has_flag(claude, "--prompt-suggestions"), true);
  EXPECT_EQ(claude_help_has_flag(claude, "--output-format"), true);
  EXPECT_EQ(claude_help_has_flag(claude, "--no-such-flag-in-this-help"), false);
}

}  // namespace
}  // namespace tv
