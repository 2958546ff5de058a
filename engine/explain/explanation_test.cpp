#include "engine/explain/explanation.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/run/store.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/run/signin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/script_agent.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    project_ = dir_.file("p");
    fs::create_directories(project_);
    run_ = *run_insert(*db_, "claude", "sess-1", "r", project_, "stream", "claude");
    asker_ = [this](const std::string& folder, const std::string& instruction, const std::string& input)
        -> std::expected<ExplainAnswer, Wait> {
      ++asked_;
      last_folder_ = folder;
      last_instruction_ = instruction;
      last_input_ = input;
      if (!answer_) return std::unexpected(Wait{"failed", "the program stopped", std::nullopt, "Claude", 1});
      return ExplainAnswer{*answer_, "Claude · Work", "haiku"};
    };
  }
  ExplainRequest bash(const std::string& command, const std::string& description = "") {
    ExplainRequest r;
    r.tool = "Bash";
    r.input = Json{{"command", command}, {"description", description}};
    r.project.project_folder = project_;
    return r;
  }
  std::vector<Json> explain(const ExplainRequest& r, bool with_asker = true) {
    const size_t before = events().size();
    const ExplainTarget target{*db_, run_, [this](int64_t id) { changed_.push_back(id); }};
    explain_request(*db_, dir_.path(), r, Json("req-1"), with_asker ? &asker_ : nullptr, target,
                    FactsClock{now_ms(), 0});
    std::vector<Json> all = events();
    return std::vector<Json>(all.begin() + static_cast<long>(before), all.end());
  }
  std::vector<Json> events() {
    std::vector<Json> out;
    const auto page = run_events_page_visible(*db_, run_, 0);
    if (!page) return out;
    for (const RunEvent& e : *page) {
      if (e.kind == "ask_explain") out.push_back(*json_parse_strict(e.body));
    }
    return out;
  }
  static std::vector<std::string> states(const std::vector<Json>& list) {
    std::vector<std::string> out;
    for (const Json& e : list) out.push_back(e["state"].get<std::string>());
    return out;
  }
  size_t stored() {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir_.file("asks/explained"), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
  std::string project_;
  int64_t run_ = 0;
  ExplainAsker asker_;
  std::optional<std::string> answer_ = R"({"text": "It lists the files."})";
  int asked_ = 0;
  std::string last_folder_, last_instruction_, last_input_;
  std::vector<int64_t> changed_;
};

TEST_F(ExplainTest, AskingThenDoneThenFromTheStore) {
  const std::vector<Json> first = explain(bash("ls -la", "List"));
  EXPECT_EQ(states(first), (std::vector<std::string>{"asking", "done"}));
  EXPECT_EQ(first.back().dump(), R"({"request_id":"req-1","facts":[],"state":"done","text":"It lists the files.","by":"Claude · Work"})");
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(last_folder_, project_);
  EXPECT_NE(last_instruction_.find("- Write in English.\n"), std::string::npos);
  const Json input = *json_parse_strict(last_input_);
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(input["computer"], u.sysname);
  EXPECT_EQ(input["label"], "List");
  EXPECT_EQ(input["command"], "ls -la");
  EXPECT_EQ(changed_, (std::vector<int64_t>{run_, run_}));
  // The same shape with another label comes from the store.
  const std::vector<Json> again = explain(bash("ls -la", "Something else"));
  EXPECT_EQ(states(again), std::vector<std::string>{"done"});
  EXPECT_EQ(again[0]["text"], "It lists the files.");
  EXPECT_EQ(asked_, 1);
}

TEST_F(ExplainTest, SwitchedOffOrNotApplicable) {
  ASSERT_TRUE(settings_set(*db_, "permit.explain", "off"));
  test::write_file(project_ + "/a.txt", "x");
  const std::vector<Json> off = explain(bash("rm a.txt"));
  EXPECT_EQ(states(off), std::vector<std::string>{"none"});
  EXPECT_EQ(off[0]["facts"].size(), 1u);
  EXPECT_TRUE(explain(bash("ls")).empty());  // no facts, no event
  ASSERT_TRUE(settings_set(*db_, "permit.explain", "on"));
  ExplainRequest read;
  read.tool = "Read";
  read.input = Json{{"file_path", project_ + "/a.txt"}};
  read.project.project_folder = project_;
  EXPECT_TRUE(explain(read).empty());
  EXPECT_EQ(states(explain(bash("rm a.txt"), false)), std::vector<std::string>{"none"});  // no asker
  EXPECT_EQ(asked_, 0);
}

TEST_F(ExplainTest, UnusableAnswersStoreNothing) {
  const std::string arabic = "\xd8\xa7\xd9\x84\xd9\x85\xd9\x84\xd9\x81";  // an Arabic word
  const std::optional<std::string> answers[] = {
      R"({"text": ")" + std::string(701, 'a') + R"("})",
      R"({"text": ")" + arabic + R"("})",
      R"({"text": "   "})",
      R"({"answer": "x"})",
      "no object at all",
      std::nullopt,  // the ask failed
  };
  int n = 0;
  for (const auto& a : answers) {
    answer_ = a;
    EXPECT_EQ(states(explain(bash("echo " + std::to_string(++n)))), (std::vector<std::string>{"asking", "none"}))
        << a.value_or("<failed>");
  }
  EXPECT_EQ(stored(), 0u);
  answer_ = R"({"text": ")" + std::string(700, 'a') + R"("})";
  EXPECT_EQ(states(explain(bash("echo 700"))), (std::vector<std::string>{"asking", "done"}));
  EXPECT_EQ(stored(), 1u);
}

TEST_F(ExplainTest, AnswerCleaning) {
  EXPECT_EQ(explain_answer_clean("Sure: {\"text\": \"  It  lists \xe2\x80\x94 files\xe2\x80\x94" "all of them, 1\xe2\x80\x93" "2.  \"} done"),
            "It lists, files, all of them, 1-2.");
  EXPECT_FALSE(explain_answer_clean("{\"text\": 3}"));
}

TEST_F(ExplainTest, AWrongInnerHashIsAMiss) {
  ASSERT_EQ(states(explain(bash("ls"))), (std::vector<std::string>{"asking", "done"}));
  const std::string file = dir_.file("asks/explained/" + explain_store_key(bash("ls"), "en") + ".json");
  Json stored_entry = *json_parse_strict(test::read_file(file));
  stored_entry["key_sha256"] = std::string(64, '0');
  test::write_file(file, stored_entry.dump());
  EXPECT_EQ(states(explain(bash("ls"))), (std::vector<std::string>{"asking", "done"}));
  EXPECT_EQ(asked_, 2);
}

TEST_F(ExplainTest, TheStoreKeepsFourHundred) {
  const std::string folder = dir_.file("asks/explained");
  fs::create_directories(folder);
  for (int i = 0; i < 400; ++i) test::write_file(folder + "/old" + std::to_string(i) + ".json", "{}");
  fs::last_write_time(folder + "/old7.json", fs::file_time_type::clock::now() - std::chrono::hours(24));
  ASSERT_EQ(states(explain(bash("ls"))), (std::vector<std::string>{"asking", "done"}));
  EXPECT_EQ(stored(), 400u);
  EXPECT_FALSE(fs::exists(folder + "/old7.json"));
}

TEST_F(ExplainTest, JapaneseInstruction) {
  ASSERT_TRUE(settings_set(*db_, "lang", "ja"));
  explain(bash("ls"));
  EXPECT_NE(last_instruction_.find("- Write in Japanese.\n"), std::string::npos);
  EXPECT_TRUE(last_instruction_.ends_with("{\"text\": \"your explanation\"}"));
}

TEST_F(ExplainTest, EngineAskerHoldsAfterAFailure) {
  const auto unknown = engine_explain_ask(*db_, dir_.path(), dir_.file("nowhere"), "i", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().reason, "the project is not known");
  ASSERT_TRUE(db_->lock()->exec(
      "INSERT INTO projects(id, path, path_key, name, created_at) VALUES(7, 'p', 'p', 'p', '2026-01-01')"));
  {
    auto c = db_->lock();
    auto st = c->query("UPDATE projects SET path = ?1, path_key = ?2 WHERE id = 7", project_,
                       project_path_key(project_));
    ASSERT_TRUE(st && st->step());
  }
  const Wait held{"failed", "the program stopped", std::nullopt, "Claude", now_ms() - 1000};
  ASSERT_TRUE(wait_write(*db_, "explain", "", 7, held));
  const auto again = engine_explain_ask(*db_, dir_.path(), project_, "i", "{}");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().reason, "the program stopped");
}

// A stand-in Claude Code behind the real ask layer.
TEST_F(ExplainTest, ThroughTheAskLayer) {
  test::ScopedEnv path("PATH", dir_.file("empty-path"));
  test::ScopedEnv home("HOME", dir_.file("home"));
  test::ScriptAgent claude(dir_.path(), "claude");
  claude.input(test::ScriptAgent::Input::line);
  const auto result = [](const std::string& text, bool error) {
    return Json{{"type", "result"}, {"subtype", error ? "error" : "success"}, {"is_error", error}, {"result", text}}
        .dump();
  };
  claude.out({result(R"({"text": "It lists the files of the project."})", false)});
  ASSERT_TRUE(settings_set(*db_, "cli.claude.path", claude.program()));
  signin_cache().store(signin_cache_key(claude.program(), "claude", std::nullopt), std::nullopt);
  {
    auto c = db_->lock();
    auto st = c->query("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(7, ?1, ?2, 'p', 'now')",
                       project_, project_path_key(project_));
    ASSERT_TRUE(st && st->step());
  }
  ASSERT_TRUE(settings_set(*db_, "mail.reader.choice::7", "claude:0"));
  asker_ = [this](const std::string& folder, const std::string& instruction, const std::string& input) {
    ++asked_;
    return engine_explain_ask(*db_, dir_.path(), folder, instruction, input);
  };
  const std::vector<Json> done = explain(bash("ls"));
  ASSERT_EQ(states(done), (std::vector<std::string>{"asking", "done"})) << done.back().dump();
  EXPECT_EQ(done.back()["text"], "It lists the files of the project.");
  EXPECT_EQ(done.back()["by"], "Claude");
  // The model gets no tools: the explanation hands it what an agent wrote.
  const std::vector<std::string> args = claude.args();
  const auto tools = std::find(args.begin(), args.end(), "--tools");
  ASSERT_NE(tools, args.end());
  ASSERT_NE(tools + 1, args.end());
  EXPECT_EQ(*(tools + 1), "");
  EXPECT_EQ(std::find(args.begin(), args.end(), "--allowedTools"), args.end());

  // A failure holds further asks of the project for ten minutes.
  claude.out({result("boom", true)});
  EXPECT_EQ(states(explain(bash("ls -l"))), (std::vector<std::string>{"asking", "none"}));
  const int runs = claude.runs();
  EXPECT_EQ(states(explain(bash("ls -a"))), (std::vector<std::string>{"asking", "none"}));
  EXPECT_EQ(claude.runs(), runs);
  EXPECT_TRUE(wait_read(*db_, "explain", "", 7));
}

}  // namespace
}  // namespace tv
