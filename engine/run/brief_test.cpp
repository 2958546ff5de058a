#include "engine/run/brief.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

const ReplyLanguage kPersian{"fa", "Persian", "فارسی", "the Persian alphabet"};
const ReplyLanguage kGerman{"de", "German", "Deutsch", "the Latin alphabet"};

std::string testdata(const std::string& name) {
  return test::read_file(test::source_dir() + "/engine/run/testdata/" + name);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class BriefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    ctx_.data = dir_.file("data");
    fs::create_directories(project_);
  }
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_set(*ctx_.db, key, value)); }

  // A run of `program` with a native id, and a helper whose child it is.
  int64_t helper_add(int64_t depth, std::string_view native) {
    auto run = run_insert(*ctx_.db, "claude", native, "child", project_, "stream", "/bin/claude");
    EXPECT_TRUE(run);
    auto conn = ctx_.db->lock();
    EXPECT_TRUE(conn->run("INSERT INTO helpers(parent_run, parent_provider, parent_native, parent_name, child_run, "
                          "provider, name, brief, depth, created_ms) VALUES(1, 'claude', 'p', 'Main work', ?1, "
                          "'claude', 'h', 'b', ?2, 0)",
                          *run, depth));
    return conn->last_insert_rowid();
  }

  test::TempDb dir_{"data"};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path()};
  EngineContext ctx_;
  std::string project_ = dir_.file("project");
};

// ---- The instructions file ----

TEST_F(BriefTest, PersianInstructionsFileMatchesTheGoldenFile) {
  set("helpers.way", "subagents");
  test::write_file(project_ + "/AGENTS.md", "# Our rules\n");

  HelpersBrief helpers = helpers_brief_text(ctx_, "claude", "stream", std::nullopt, std::nullopt);
  ProjectInstructions pointer = project_instructions_text("claude", project_);
  std::string joined = text_join_sections(helpers.text, pointer.text);
  auto path = instructions_file_write(ctx_.data, kPersian, true, true, joined);
  ASSERT_TRUE(path) << path.error().display();

  EXPECT_EQ(*path, ctx_.data + "/language/fa-own-workers-a0fbb16d7ef84926.md");
  const std::string golden = testdata("instructions_fa_own_workers.md");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(test::read_file(*path), golden);

  // A restart with the same settings finds the file as wanted and leaves it untouched.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(*path, old);
  auto again = instructions_file_write(ctx_.data, kPersian, true, true, joined);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(fs::last_write_time(*path), old);

  // A damaged file is written whole again.
  test::write_file(*path, "damaged");
  ASSERT_TRUE(instructions_file_write(ctx_.data, kPersian, true, true, joined));
  EXPECT_EQ(test::read_file(*path), golden);
}

TEST_F(BriefTest, FileNameCarriesLanguageFlagsAndHashOfTheJoinedTextOnly) {
  const std::string joined = "  \n# Section\ntext";
  auto plain = instructions_file_write(ctx_.data, std::nullopt, false, false, joined);
  ASSERT_TRUE(plain);
  EXPECT_EQ(fs::path(*plain).filename(), fmt::format("en-{:016x}.md", fnv1a64(joined)));
  EXPECT_EQ(test::read_file(*plain), "# Section\ntext");

  // Comments in the language mean nothing without a reply language.
  auto own = instructions_file_write(ctx_.data, std::nullopt, true, false, joined);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, *plain);

  auto german = instructions_file_write(ctx_.data, kGerman, false, true, joined);
  ASSERT_TRUE(german);
  EXPECT_EQ(fs::path(*german).filename(), fmt::format("de-workers-{:016x}.md", fnv1a64(joined)));
  const std::string text = test::read_file(*german);
  EXPECT_TRUE(text.starts_with("# Language of replies (added by Tollivane)\n")) << text;
  EXPECT_NE(text.find("Code, comments in code and commit messages stay in English"), std::string::npos);
  EXPECT_EQ(text.find("## فارسی"), std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string(workers_section_text()) + "\n" + joined));

  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST_F(BriefTest, WorkersAloneLoseTheirLeadingEmptyLine) {
  auto path = instructions_file_write(ctx_.data, std::nullopt, false, true, "joined");
  ASSERT_TRUE(path);
  EXPECT_EQ(test::read_file(*path), std::string(workers_section_text()).substr(1) + "\njoined");
  EXPECT_EQ(workers_section_text().size(), 710u);
}

TEST_F(BriefTest, UnwritableLanguageFolderIsAnError) {
  test::write_file(ctx_.data + "/language", "a file in the way");
  auto path = instructions_file_write(ctx_.data, std::nullopt, false, false, "x");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text, "cannot make " + ctx_.data + "/language");
}

TEST(BriefLanguage, PersianBlockIsThereWithItsJoiners) {
  const std::string text = language_rule_text(kPersian, false);
  const std::string block_start = "\n\n## فارسی\n";
  const size_t at = text.find(block_start);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.size() - (at + 1), 1192u);  // the block with its leading empty line
  EXPECT_NE(text.find("می\u200cشود"), std::string::npos);
  EXPECT_TRUE(text.ends_with("به خط فارسی جواب بده.\n"));
  EXPECT_EQ(language_rule_text(kGerman, false).find("فارسی"), std::string::npos);
}

// ---- Helpers section ----

TEST_F(BriefTest, OpeningSectionMatchesTheReferenceText) {
  set("helpers.most", " 5 ");
  HelpersBrief brief = helpers_brief_text(ctx_, "codex", "server", std::nullopt, std::nullopt);
  EXPECT_EQ(brief.way, HelpersWay::mixed);
  const std::string folder = dir_.file("tollivane/tollivane-briefs");
  std::string want = replace_all(replace_all(testdata("helpers_mixed.md"), "{folder}", folder), "{most}", "5");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(brief.text, want);

  // The briefs folder is private to this user.
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BriefTest, BriefsFolderFallsBackToTheDataFolder) {
  // A scratch folder open to others is refused; the briefs go into the data folder then.
  fs::create_directories(dir_.file("tollivane"));
  fs::permissions(dir_.file("tollivane"), fs::perms(0755));
  EXPECT_EQ(briefs_folder(ctx_.data), ctx_.data + "/tollivane-briefs");
  EXPECT_TRUE(fs::is_directory(ctx_.data + "/tollivane-briefs"));
}

TEST_F(BriefTest, ChoiceOfTheHelpersSection) {
  const int64_t depth2 = helper_add(2, "native-2");
  const int64_t depth3 = helper_add(3, "native-3");
  set("helpers.nested", "on");

  struct Case {
    const char* way;
    const char* program;
    const char* running;
    std::optional<int64_t> helper;
    std::optional<std::string> session;
    HelpersWay parsed;
    const char* sentence;  // empty: no text at all
    bool opening;
    bool helper_line;
  } cases[] = {
      {" sessions ", "claude", "stream", {}, {}, HelpersWay::sessions, "The person chose: always a separate session.",
       true, false},
      {"Sessions", "claude", "stream", {}, {}, HelpersWay::mixed, "The person chose: small jobs to a subagent", true,
       false},
      {"mixed", "claude", "window", {}, {}, HelpersWay::mixed,
       "The studio cannot open a separate session for this session, because of the way it runs. Use a subagent "
       "(your Agent tool)",
       false, false},
      {"subagents", "claude", "window", {}, {}, HelpersWay::subagents,
       "The person chose: always a subagent (your Agent tool). Do not ask for a separate session.", false, false},
      {"mixed", "codex", "exec", {}, {}, HelpersWay::mixed, "", false, false},
      {"mixed", "grok", "stream", depth2, {}, HelpersWay::mixed, "The person chose: small jobs", true, true},
      {"sessions", "claude", "stream", depth3, {}, HelpersWay::sessions,
       "A helper opens no separate session (the person can allow that in the settings of Tollivane). For a small job "
       "use a subagent (your Agent tool); do the rest yourself.",
       false, true},
      {"mixed", "claude", "stream", {}, "native-3", HelpersWay::mixed, "A helper opens no separate session", false,
       true},
      {"subagents", "claude", "stream", depth2, {}, HelpersWay::subagents, "The person chose: always a subagent",
       false, true},
  };
  for (const auto& c : cases) {
    set("helpers.way", c.way);
    HelpersBrief b = helpers_brief_text(ctx_, c.program, c.running, c.helper, c.session);
    SCOPED_TRACE(std::string(c.way) + " " + c.program + " " + c.running);
    EXPECT_EQ(b.way, c.parsed);
    if (std::string_view(c.sentence).empty()) {
      EXPECT_EQ(b.text, "");
      continue;
    }
    EXPECT_NE(b.text.find(c.sentence), std::string::npos) << b.text;
    EXPECT_EQ(b.text.find("## Opening a separate session") != std::string::npos, c.opening);
    EXPECT_EQ(b.text.find("You are yourself a helper: the session \"Main work\" opened you") != std::string::npos,
              c.helper_line);
    EXPECT_TRUE(b.text.ends_with("\n"));
  }

  set("helpers.nested", "off");
  set("helpers.way", "mixed");
  HelpersBrief b = helpers_brief_text(ctx_, "claude", "stream", depth2, std::nullopt);
  EXPECT_EQ(b.text.find("## Opening"), std::string::npos);
}

TEST_F(BriefTest, HelpersMostIsLimited) {
  struct Case {
    const char* value;
    int64_t most;
  } cases[] = {{"7", 7}, {" +4 ", 4}, {"0", 1}, {"-3", 1}, {"99", 20}, {"many", 3}, {"2.5", 3}, {"", 3},
                 {"25", 20}, {"+", 3}, {"+-5", 3}, {"99999999999999999999", 3}, {"-99999999999999999999", 3}};
  EXPECT_EQ(helpers_most_get(*ctx_.db), 3);
  for (const auto& c : cases) {
    set("helpers.most", c.value);
    EXPECT_EQ(helpers_most_get(*ctx_.db), c.most) << c.value;
  }
}

TEST(BriefTools, WordingPerProgramAndWay) {
  EXPECT_EQ(helper_tool_name("claude", "stream").wording, "your Agent tool");
  EXPECT_FALSE(helper_tool_name("claude", "window").sessions_possible);
  EXPECT_EQ(helper_tool_name("codex", "exec").wording, std::nullopt);
  EXPECT_TRUE(helper_tool_name("codex", "server").sessions_possible);
  EXPECT_EQ(helper_tool_name("grok", "stream").wording, "your spawn_subagent tool");
  EXPECT_EQ(helper_tool_name("other", "stream").wording, std::nullopt);
}

// ---- Project pointer ----

TEST(BriefProjectPointer, ChoosesByProgramAndFiles) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    const char* program;
    const char* file;
    bool text;
    bool config;
  } cases[] = {
      {{"AGENTS.md"}, {}, "claude", "AGENTS.md", true, false},
      {{"AGENTS.md", "CLAUDE.md"}, {}, "claude", "", false, false},
      {{"AGENTS.md", "CLAUDE.md"}, {}, "codex", "", false, false},
      {{"AGENTS.md", "CLAUDE.md"}, {}, "grok", "AGENTS.md", true, false},
      {{"AGENTS.override.md", "CLAUDE.md"}, {}, "codex", "", false, false},
      {{"CLAUDE.md"}, {}, "codex", "CLAUDE.md", false, true},
      {{".claude/CLAUDE.md"}, {}, "codex", ".claude/CLAUDE.md", true, false},
      {{".claude/CLAUDE.md"}, {}, "grok", ".claude/CLAUDE.md", true, false},
      {{}, {"AGENTS.md"}, "claude", "", false, false},  // a folder is no file
      {{}, {}, "grok", "", false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) {
      fs::create_directories(fs::path(dir.file(f)).parent_path());
      test::write_file(dir.file(f), "x");
    }
    for (const auto& f : c.folders) fs::create_directories(dir.file(f));
    ProjectInstructions p = project_instructions_text(c.program, dir.path());
    SCOPED_TRACE(std::string(c.program) + " " + (c.files.empty() ? "-" : c.files[0]));
    EXPECT_EQ(p.file, c.file);
    EXPECT_EQ(!p.text.empty(), c.text);
    EXPECT_EQ(!p.config.empty(), c.config);
  }

  TempDir dir;
  test::write_file(dir.file("AGENTS.md"), "x");
  test::write_file(dir.file("CLAUDE.md"), "x");
  EXPECT_EQ(project_instructions_text("grok", dir.path()).text,
            "[Tollivane] The instructions of this project are in AGENTS.md and CLAUDE.md in its root folder. If the "
            "text of these files is not in your context already, read them before you do anything else in this "
            "session, and follow them.");
  fs::remove(dir.file("AGENTS.md"));
  EXPECT_EQ(project_instructions_text("grok", dir.path()).text,
            "[Tollivane] The instructions of this project are in CLAUDE.md in its root folder. If the text of that "
            "file is not in your context already, read it before you do anything else in this session, and follow "
            "it.");
  EXPECT_EQ(project_instructions_text("codex", dir.path()).config,
            (std::vector<std::string>{"project_doc_fallback_filenames=[\"CLAUDE.md\"]"}));
}

TEST(BriefJoin, Sections) {
  EXPECT_EQ(text_join_sections("first  \n", "second"), "first\n\nsecond");
  EXPECT_EQ(text_join_sections("first  ", "   "), "first  ");
  EXPECT_EQ(text_join_sections("", " second"), " second");
  EXPECT_EQ(text_join_sections(" \n", "second\n"), "second\n");
}

// ---- Key variables and events ----

TEST_F(BriefTest, KeyVariablesLeaveUnlessPaidByKey) {
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
  ScopedEnv token("ANTHROPIC_AUTH_TOKEN", nullptr);
  ChildProgram request;
  request.env = {{"anthropic_auth_token", ""}, {"KEEP", "1"}, {"Anthropic_Api_Key", "x"}};
  request.env_remove = {"OTHER"};
  EXPECT_EQ(api_key_env_clear(ctx_, request, "claude"), (std::vector<std::string>{"ANTHROPIC_API_KEY"}));
  EXPECT_EQ(request.env, (std::vector<EnvPair>{{"KEEP", "1"}}));
  EXPECT_EQ(request.env_remove, (std::vector<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}));

  set("pay.codex", "key");
  ChildProgram paid;
  paid.env = {{"OPENAI_API_KEY", "sk"}};
  EXPECT_TRUE(api_key_env_clear(ctx_, paid, "codex").empty());
  EXPECT_EQ(paid.env, (std::vector<EnvPair>{{"OPENAI_API_KEY", "sk"}}));
  EXPECT_TRUE(paid.env_remove.empty());
}

TEST_F(BriefTest, EventsAreWrittenOncePerRun) {
  auto run = run_insert(*ctx_.db, "claude", "", "r", project_, "stream", "/bin/claude");
  ASSERT_TRUE(run);
  for (int i = 0; i < 2; ++i) {
    run_event_env_keys(ctx_, *run, "claude", {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}, true);
    run_event_studio_added(ctx_, *run, true, HelpersWay::sessions);
    run_event_studio_added(ctx_, *run, false, HelpersWay::mixed);
    run_event_instructions_file(ctx_, *run, "AGENTS.md");
    run_event_instructions_file(ctx_, *run, "");
  }
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  {
    auto conn = ctx_.db->lock();
    auto st = conn->query("SELECT kind, uuid, body FROM run_events WHERE run_id=?1 ORDER BY id", *run);
    ASSERT_TRUE(st);
    while (*st->step()) got.emplace_back(st->text(0), st->text(1), st->text(2));
  }
  const std::string id = std::to_string(*run);
  decltype(got) want{
      {"studio_added", "studio-added-keys-" + id,
       R"({"what":"keys_removed","name":"ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN","variables":["ANTHROPIC_API_KEY","ANTHROPIC_AUTH_TOKEN"]})"},
      {"pays", "pays-" + id, R"({"source":"none","by":"studio"})"},
      {"studio_added", "studio-added-helpers-" + id, R"({"what":"helpers_sessions"})"},
      {"studio_added", "studio-added-files-" + id, R"({"what":"instructions_file","name":"AGENTS.md"})"},
  };
  EXPECT_EQ(got, want);

  set("pay.grok", "key");
  auto other = run_insert(*ctx_.db, "grok", "", "g", project_, "stream", "/bin/grok");
  ASSERT_TRUE(other);
  run_event_env_keys(ctx_, *other, "grok", {}, true);
  auto conn = ctx_.db->lock();
  auto st = conn->query("SELECT kind, body FROM run_events WHERE run_id=?1", *other);
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "pays");
  EXPECT_EQ(st->text(1), R"({"source":"env_key","by":"studio"})");
  EXPECT_FALSE(*st->step());
}

}  // namespace
}  // namespace tv
