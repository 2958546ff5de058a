#include "engine/helper_sessions/permission.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/base/sha256.h"
#include "engine/helper_sessions/caller.h"
#include "engine/permit/kinds.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

const std::string kNoYes =
    "This needs the person's yes in the mode of this project, and the studio has none for this file. Run the command "
    "alone, exactly as `tollivane-helper open \"<full path of the file>\"`, with no variable in it and nothing else "
    "on the line: the studio then shows it to the person, and the command waits for their answer.";
const std::string kChanged =
    "The file changed after the person said yes to it. Run the command again, so that they see what it holds now.";

class HelperPermission : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    auto id = run_insert(*db_, "claude", "s1", "Main", dir_.path(), "stream", "/bin/claude");
    ASSERT_TRUE(id);
    caller_.run.id = *id;
    caller_.run.provider = "claude";
    caller_.run.native_id = "s1";
    caller_.run.cwd = dir_.path();
    caller_.live.scope = permit_scope_new(dir_.path(), std::nullopt);
  }
  void event(std::string_view kind, const Json& body, int64_t run = 0) {
    ASSERT_TRUE(run_event_add_json(*db_, run ? run : caller_.run.id, kind, std::nullopt, body));
  }
  void ask(std::string_view id, std::string_view command, std::string_view verb_tool = "Bash") {
    event("ask", Json{{"request_id", id},
                      {"request", {{"tool_name", verb_tool}, {"input", {{"command", command}}}}}});
  }
  void answer(std::string_view id, std::string_view behavior, std::string_view kind = "host_answer") {
    event(kind, Json{{"request_id", id}, {"response", {{"behavior", behavior}}}});
  }
  std::expected<std::string, std::string> check(std::string_view verb, std::string_view file,
                                                const std::string& text = "name: A\n\nx", std::string sha = "-",
                                                const std::function<void()>& pause = [] {}) {
    if (sha == "-") sha = bytes_sha256_hex(text);
    return helper_permission_check(*db_, caller_, HelperPermitAsk{std::string(verb), std::string(file), text, sha},
                                   pause);
  }
  int64_t events_of(std::string_view kind) {
    auto conn = db_->lock();
    auto st = conn->query("SELECT count(*) FROM run_events WHERE kind=?1", kind);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->int64(0);
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
  HelperContext caller_;
};

TEST_F(HelperPermission, AModeThatAllowsNeedsNoYes) {
  ASSERT_TRUE(permit_mode_set(*db_, PermitMode::full, std::nullopt));
  EXPECT_EQ(check("open", "/x/b.md"), "");
  EXPECT_EQ(events_of("helper_yes_used"), 0);
}

TEST_F(HelperPermission, AYesCountsOnceInTheSession) {
  ask("r1", R"(tollivane-helper open "C:\Work\Brief.MD")");
  answer("r1", "allow");
  EXPECT_EQ(check("tell", "c:/work/brief.md"), std::unexpected(std::string(kNoYes).replace(kNoYes.find("open"), 4, "tell")));
  EXPECT_EQ(check("open", "  /elsewhere/brief.md "), "r1");
  EXPECT_EQ(check("open", "/elsewhere/brief.md"), std::unexpected(kNoYes));
  // A continued run of the session cannot use it again.
  auto next = run_insert(*db_, "claude", "s1", "Main", dir_.path(), "stream", "/bin/claude");
  ASSERT_TRUE(next);
  caller_.run.id = *next;
  event("ask", Json{{"request_id", "r1"}, {"request", {{"tool_name", "Bash"}, {"input", {{"command", "tollivane-helper open b.md"}}}}}}, *next);
  event("auto_answer", Json{{"request_id", "r1"}, {"response", {{"behavior", "allow"}}}}, *next);
  EXPECT_EQ(check("open", "brief.md"), std::unexpected(kNoYes));
  EXPECT_EQ(check("open", "other.md"), std::unexpected(kNoYes));
}

TEST_F(HelperPermission, TheNewestAskDecides) {
  ask("r1", "tollivane-helper open /p/b.md");
  answer("r1", "allow");
  ask("r2", "tollivane-helper open /p/b.md");
  answer("r2", "deny");
  EXPECT_EQ(check("open", "/p/b.md"), std::unexpected(kNoYes));
  ask("r3", "tollivane-helper open /p/b.md", "Read");
  EXPECT_EQ(check("open", "/p/b.md"), std::unexpected(kNoYes));
}

TEST_F(HelperPermission, AnAnswerRecordedLateIsFound) {
  ask("r1", "tollivane-helper open /p/b.md");
  int pauses = 0;
  // The person's answer lands while the check reads again: after its third pause.
  auto late = [&] {
    if (++pauses == 3) answer("r1", "allow", "auto_answer");
  };
  EXPECT_EQ(check("open", "/p/b.md", "name: A\n\nx", "-", late), "r1");
  EXPECT_EQ(pauses, 3);

  ask("r2", "tollivane-helper open /p/c.md");
  pauses = 0;
  EXPECT_EQ(check("open", "/p/c.md", "name: A\n\nx", "-", [&] { ++pauses; }), std::unexpected(kNoYes));
  EXPECT_EQ(pauses, 7);
}

TEST_F(HelperPermission, AnAnswerWrittenHalfASecondLateOnAnotherThreadIsFound) {
  ask("r1", "tollivane-helper open /p/b.md");
  std::thread gate([&] {
    // The person's answer lands while the request is already being checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    answer("r1", "allow");
  });
  auto got = helper_permission_check(*db_, caller_, HelperPermitAsk{"open", "/p/b.md", "t", ""});
  gate.join();
  EXPECT_EQ(got, "r1");
}

TEST_F(HelperPermission, TheFileMustBeWhatThePersonSaw) {
  const std::string text = "name: A\n\nx";
  struct Case {
    const char* what;
    std::optional<std::string> shown;  // the digest the ask recorded
    std::string sent;                  // the digest sent with the request
    std::string received;              // the text the engine got
    bool allowed;
  } cases[] = {
      {"same", bytes_sha256_hex(text), bytes_sha256_hex(text), text, true},
      {"changed after the yes", bytes_sha256_hex("name: A\n\nold"), bytes_sha256_hex(text), text, false},
      {"sent without a digest", bytes_sha256_hex(text), "", text, false},
      {"text that is not the digest's", bytes_sha256_hex(text), bytes_sha256_hex(text), text + "!", false},
      {"no digest recorded", std::nullopt, bytes_sha256_hex(text), text, true},
      {"none recorded, none sent", std::nullopt, "", text, true},
      {"a UTF-8 mark before the text", bytes_sha256_hex("\xEF\xBB\xBF" + text), bytes_sha256_hex("\xEF\xBB\xBF" + text),
       text, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "q" + std::to_string(++n);
    const std::string file = "/p/f" + std::to_string(n) + ".md";
    ask(id, "tollivane-helper open " + file);
    answer(id, "allow");
    Json about = {{"request_id", id}, {"helper", Json::object()}};
    if (c.shown) about["helper"]["sha"] = *c.shown;
    event("ask_about", about);
    auto got = check("open", file, c.received, c.sent);
    if (c.allowed) EXPECT_EQ(got, id) << c.what;
    else EXPECT_EQ(got, std::unexpected(kChanged)) << c.what;
  }
}

}  // namespace
}  // namespace tv
