// The studio's command table, `probe`, `probe_report`, `hide_window` and `quit`, on a FakeShell.
#include "src/studio/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/fake_engine.h"
#include "tests/support/scoped_env.h"
#include "tests/support/studio_engine.h"

namespace tv {
namespace {

// Records the one answer of a call and lets a test wait for it.
struct RecordedReply : platform::CommandReply {
  std::mutex lock;
  std::condition_variable done;
  std::optional<std::pair<bool, std::string>> got;
  void answer(std::string json) override { settle(true, std::move(json)); }
  void refuse(std::string json) override { settle(false, std::move(json)); }
  void settle(bool ok, std::string json) {
    std::lock_guard g(lock);
    got.emplace(ok, std::move(json));
    done.notify_all();
  }
  std::optional<std::pair<bool, std::string>> wait() {
    std::unique_lock g(lock);
    done.wait_for(g, std::chrono::seconds(20), [&] { return got.has_value(); });
    return got;
  }
};

std::pair<bool, std::string> call(test::StudioEngine& s, const std::string& name, const std::string& args = "{}") {
  auto reply = std::make_shared<RecordedReply>();
  studio_command(s.app, platform::CommandCall{"main", name, args, reply});
  auto got = reply->wait();
  return got ? *got : std::pair<bool, std::string>{false, "no answer"};
}

TEST(InvokeDispatch, TakesOnlyTheTableNamesExactly) {
  test::StudioEngine s;
  for (std::string name : {"Quit", "hide_windows", "pro", "open_named_file_", "", "ask_"}) {
    auto [ok, text] = call(s, name);
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(text, "\"command " + name + " not found\"");
  }
  auto [ok, text] = call(s, "open_link", R"({"url":"https://example.org"})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, R"({"code":"not_yet_built","what":"open_link"})");
}

TEST(Probe, AnswersTheFirstVariableSet) {
  struct Case {
    const char* spin;
    const char* probe;
    const char* show;
    std::string answer;
  } cases[] = {
      {"spin", nullptr, "show", R"("spin")"},
      {nullptr, "", nullptr, R"("")"},
      {nullptr, nullptr, "shown", R"("shown")"},
      {nullptr, nullptr, nullptr, "null"},
  };
  test::StudioEngine s;
  for (const auto& c : cases) {
    test::ScopedEnv a("TOLLIVANE_SPIN", c.spin), b("TOLLIVANE_PROBE", c.probe), d("TOLLIVANE_SHOW", c.show);
    EXPECT_EQ(call(s, "probe"), (std::pair<bool, std::string>{true, c.answer}));
  }
}

TEST(HideWindow, TwiceHidesAndTellsThePageTwice) {
  test::StudioEngine s;
  s.shell.window_create(platform::WindowSetup{});
  EXPECT_EQ(call(s, "hide_window").second, "null");
  EXPECT_EQ(call(s, "hide_window").second, "null");
  EXPECT_FALSE(s.shell.window_visible("main"));
  EXPECT_FALSE(s.engine->window_visible->load());
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s.shell.events_copy(), (Events{{"window-visible", "false"}, {"window-visible", "false"}}));
}

TEST(Quit, TellsTheEngineLeaveOrShutdownAndExits) {
  for (auto [args, op] : {std::pair{"{}", "leave"}, {R"({"stop":null})", "leave"}, {R"({"stop":true})", "shutdown"}}) {
    test::StudioEngine s;
    test::FakeEngine engine(s.dir.path(), s.engine->computer_id);
    EXPECT_EQ(call(s, "quit", args), (std::pair<bool, std::string>{true, "null"}));
    EXPECT_TRUE(engine.request_wait(op)) << args;
    EXPECT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(s.shell.exit_copy(), 0);
  }
}

TEST(Quit, WithoutAnEngineStartsNoneAndExits) {
  test::StudioEngine s;
  EXPECT_EQ(call(s, "quit").first, true);
  EXPECT_EQ(s.starts->load(), 0);
  EXPECT_EQ(s.shell.exit_copy(), 0);
}

TEST(Quit, AStopThatIsNoBooleanIsRefusedAndTheStudioStays) {
  test::StudioEngine s;
  auto [ok, text] = call(s, "quit", R"({"stop":"yes"})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, R"("invalid args `stop` for command `quit`: expected a boolean")");
  EXPECT_FALSE(s.shell.exit_copy());
}

TEST(ProbeReport, KeepsTheLastTextAsItIsInProbeJson) {
  test::StudioEngine s;
  const std::string file = s.dir.file("probe.json");
  // Each report replaces the whole file: a shorter one leaves nothing of the longer before it.
  for (std::string text : {std::string(R"({"started":7,"what":"long"})"), std::string("not JSON {"), std::string()}) {
    EXPECT_EQ(call(s, "probe_report", Json{{"text", text}}.dump()), (std::pair<bool, std::string>{true, "null"}));
    EXPECT_EQ(test::read_file(file), text);
  }
}

TEST(ProbeReport, ABadArgumentOrAMissingFolderIsRefusedWithoutAFile) {
  test::StudioEngine s;
  for (std::string args : {"{}", R"({"text":3})", "null", R"({"text":null})"}) {
    EXPECT_EQ(call(s, "probe_report", args),
              (std::pair<bool, std::string>{false, R"("invalid args `text` for command `probe_report`: expected a string")"}))
        << args;
  }
  EXPECT_FALSE(std::filesystem::exists(s.dir.file("probe.json")));
  s.engine->context->data = s.dir.file("gone");
  EXPECT_EQ(call(s, "probe_report", R"({"text":"x"})"),
            (std::pair<bool, std::string>{false, R"x("No such file or directory (os error 2)")x"}));
  EXPECT_FALSE(std::filesystem::exists(s.dir.file("gone")));
}

TEST(Ask, RunsOnThePoolAndPassesTheRefusalUnchanged) {
  test::StudioEngine s;
  test::FakeEngine engine(s.dir.path(), s.engine->computer_id);
  engine.answer_set("computers", {{"refused", "plain words"}});
  EXPECT_EQ(call(s, "ask", R"({"op":"computers","args":{}})"), (std::pair<bool, std::string>{false, R"("plain words")"}));
  EXPECT_EQ(call(s, "ask", R"({"op":"live"})"), (std::pair<bool, std::string>{true, "null"}));
}

}  // namespace
}  // namespace tv
