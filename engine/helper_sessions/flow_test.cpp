// Helpers end to end inside one engine context: real Claude Code stream runs of the fake
// program as parent and helper, the real gate records, queue and prompt sender.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/sha256.h"
#include "engine/helper_sessions/caller.h"
#include "engine/helper_sessions/open.h"
#include "engine/helper_sessions/report.h"
#include "engine/run/helpers.h"
#include "engine/permit/kinds.h"
#include "engine/run/queue.h"
#include "engine/run/retry.h"
#include "engine/store/settings.h"
#include "tests/support/fake_claude_runs.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

// The parent answers every prompt as session p1; a helper's brief is answered as session
// h-<prompt id> with a command, an edit and the answer of the file "answer.txt".
std::string flow_script(const std::string& answer) {
  return std::string("always Helper brief from\n") +
         R"(print {"type":"system","subtype":"init","session_id":"h-{{uuid}}","model":"claude-opus-4-1","permissionMode":"default","claude_code_version":"2.1.0","apiKeySource":"none","uuid":"hi-{{uuid}}"})" "\n"
         R"(print {"type":"user","uuid":"{{uuid}}","isReplay":true,"message":{"role":"user","content":"x"}})" "\n"
         R"(print {"type":"assistant","uuid":"a-{{uuid}}","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make"}},{"type":"tool_use","id":"t2","name":"Edit","input":{"file_path":"/p/src/Login.TSX"}}]}})" "\n"
         R"(print {"type":"result","subtype":"success","is_error":false,"result":")" + answer +
         R"(","session_id":"h","uuid":"hr-{{uuid}}"})" "\n"
         "always Message from the session\n"
         R"(print {"type":"user","uuid":"{{uuid}}","isReplay":true,"message":{"role":"user","content":"x"}})" "\n"
         R"(print {"type":"result","subtype":"success","is_error":false,"result":"told","session_id":"h","uuid":"ht-{{uuid}}"})" "\n"
         "always \"type\":\"user\"\n"
         R"(print {"type":"system","subtype":"init","session_id":"p1","model":"claude-opus-4-1","permissionMode":"default","claude_code_version":"2.1.0","apiKeySource":"none","uuid":"pi-{{uuid}}"})" "\n"
         R"(print {"type":"user","uuid":"{{uuid}}","isReplay":true,"message":{"role":"user","content":"x"}})" "\n"
         R"(print {"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"p1","uuid":"pr-{{uuid}}"})" "\n";
}

const std::string kBrief = "name: Fix login\n\nMake the login form keep the e-mail address.\n";

class HelperFlow : public test::FakeClaudeRuns {
 protected:
  void SetUp() override {
    FakeClaudeRuns::SetUp();
    test::write_file(dir.file("script.txt"), flow_script("All done."));
    ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::full, std::nullopt));
  }
  // A parent run that has finished its first turn as session p1.
  int64_t parent_start() {
    auto id = run_start_by_provider(ctx, project, "Main", {});
    EXPECT_TRUE(id) << run_error_text(id.error());
    EXPECT_TRUE(run_send_prompt(ctx, *id, "q-" + std::to_string(*id), "parent-go: fix the login", {}));
    EXPECT_TRUE(idle(*id));
    return *id;
  }
  bool idle(int64_t run) {
    return test::wait_until([&] {
      auto r = run_get(*ctx.db, run);
      return r && *r && !(*r)->native_id.empty() && (*r)->state == "ready";
    });
  }
  HelperCaller caller(int64_t run) {
    auto c = helper_info_for_run(ctx, run);
    EXPECT_TRUE(c) << c.error();
    return c ? *c : HelperCaller{};
  }
  std::expected<std::string, std::string> request(const HelperCaller& c, const Json& fields) {
    return helper_request_handle(ctx, fields, c);
  }
  Json open_fields(const std::string& brief = kBrief) {
    return Json{{"verb", "open"}, {"file", "/x/brief.md"}, {"text", brief}, {"sha", bytes_sha256_hex(brief)}};
  }
  Helper row(int64_t id) {
    auto h = helper_get(*ctx.db, id);
    EXPECT_TRUE(h && *h);
    return h && *h ? **h : Helper{};
  }
  // Reports as if the helper's turn ended more than ten minutes ago.
  bool reported(int64_t id) {
    return test::wait_until([&] {
      helpers_report(ctx, now_ms() + 600001);
      return !row(id).waiting;
    });
  }
  std::optional<std::string> prompt_of(int64_t run, std::string_view head) {
    auto prompts = prompts_of_run(*ctx.db, run);
    if (prompts)
      for (const auto& p : *prompts)
        if (p.text.starts_with(head)) return p.text;
    return std::nullopt;
  }
};

TEST_F(HelperFlow, OpensAHelperAndDeliversItsAnswerToTheIdleParent) {
  const std::string answer(150000, 'w');
  test::write_file(dir.file("script.txt"), flow_script(answer));
  const int64_t parent = parent_start();
  const HelperCaller c = caller(parent);
  auto opened = request(c, open_fields());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened,
            "Opened helper 1: the session \"Fix login\" (claude). The brief arrived whole: 44 "
            "characters, beginning \"Make the login form keep the e-mail address.\". Do not wait for it and do not "
            "poll it: its answer comes to you by itself as a message that begins with \"[Tollivane] Answer of helper "
            "1\". The person sees the helper in their list and can write to it.");
  Helper h = row(1);
  EXPECT_TRUE(h.waiting);
  EXPECT_EQ(h.state, "working");
  EXPECT_EQ(h.parent_native, "p1");
  EXPECT_EQ(h.origin, "parent-go: fix the login");
  EXPECT_EQ(h.request, "");
  ASSERT_TRUE(h.child_run);
  auto brief = prompt_of(*h.child_run, "[Tollivane] Helper brief");
  ASSERT_TRUE(brief);
  EXPECT_EQ(*brief, test::read_file(test::source_dir() + "/engine/helper_sessions/testdata/brief_prompt.txt"));
  EXPECT_TRUE(event_body(parent, "helper_opened"));
  EXPECT_EQ((*event_body(*h.child_run, "helper_from"))["prompt_id"], h.awaits);

  EXPECT_EQ(request(c, Json{{"verb", "result"}, {"helper", 1}}),
            "Helper 1, the session \"Fix login\", has not answered yet. Its answer comes to you by itself.");
  ASSERT_TRUE(reported(1));
  h = row(1);
  EXPECT_FALSE(h.kept);
  EXPECT_EQ(h.state, "finished");
  EXPECT_EQ(h.result, answer.substr(0, 100000));
  const std::string head =
      "[Tollivane] Answer of helper 1, the session \"Fix login\".\n\nYour helper 1 is done for now: its turn ended by "
      "itself. What the studio itself saw of its work: 2 calls of tools, 1 of them commands, 1 file changed "
      "(login.tsx).";
  ASSERT_TRUE(test::wait_until([&] { return prompt_of(parent, head).has_value(); }));
  EXPECT_TRUE(prompt_of(parent, head)->ends_with("\n\n-----\n\n" + answer));
  auto returned = event_body(parent, "helper_returned");
  ASSERT_TRUE(returned);
  EXPECT_EQ((*returned)["kept"], false);
  EXPECT_EQ((*returned)["seen"], Json::parse(R"({"tools":2,"commands":1,"files":["/p/src/Login.TSX"]})"));

  auto again = request(c, Json{{"verb", "result"}, {"helper", 1}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with(head));
  EXPECT_TRUE(again->ends_with("\n\n-----\n\n" + answer.substr(0, 100000)));
  EXPECT_EQ(request(c, Json{{"verb", "list"}}).value_or(""),
            "Your helpers (0 open, 3 at most at the same time):\n1. \"Fix login\" (claude): its turn "
            "ended by itself, a moment ago; its answer was given to you");
}

TEST_F(HelperFlow, AnAnswerForAParentThatEndedWaitsInItsLine) {
  const int64_t parent = parent_start();
  ASSERT_TRUE(request(caller(parent), open_fields()));
  ASSERT_TRUE(run_close(ctx, parent));
  ASSERT_TRUE(test::wait_until([&] {
    auto r = run_get(*ctx.db, parent);
    return r && *r && (*r)->ended_at;
  }));
  ASSERT_TRUE(reported(1));
  EXPECT_TRUE(row(1).kept);
  EXPECT_TRUE(event_body(parent, "helper_returned"));
  auto line = queue_list(*ctx.db, parent);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->size(), 1u);
  EXPECT_TRUE((*line)[0].text.starts_with("[Tollivane] Answer of helper 1"));

  // The session runs again: its line is sent after the new run's first turn.
  const int64_t again = parent_start();
  ASSERT_TRUE(test::wait_until([&] { return prompt_of(again, "[Tollivane] Answer of helper 1").has_value(); }));
  EXPECT_EQ(request(caller(again), Json{{"verb", "list"}}).value_or(""),
            "Your helpers (0 open, 3 at most at the same time):\n1. \"Fix login\" (claude): its turn "
            "ended by itself, a moment ago; its answer waits in your line");
}

TEST_F(HelperFlow, WordsToAHelper) {
  const int64_t parent = parent_start();
  const HelperCaller c = caller(parent);
  ASSERT_TRUE(request(c, open_fields()));
  const int64_t child = *row(1).child_run;
  ASSERT_TRUE(reported(1));

  const Json words = {{"verb", "tell"}, {"helper", 1}, {"file", "/x/w.md"}, {"text", "  and the  password too \n"}};
  EXPECT_EQ(request(c, Json{{"verb", "tell"}, {"helper", 7}, {"file", "/x/w.md"}, {"text", "x"}}),
            std::unexpected(std::string("You have no helper 7. `tollivane-helper list` shows yours.")));
  EXPECT_EQ(request(c, Json{{"verb", "tell"}, {"helper", 1}, {"file", "/x/w.md"}, {"text", " \n"}}),
            std::unexpected(std::string("/x/w.md is empty: write your words for the helper into it.")));
  ASSERT_TRUE(settings_set(*ctx.db, "helpers.most", "1"));
  {
    // Another helper of the session waits: a returned helper would make two.
    auto conn = ctx.db->lock();
    ASSERT_TRUE(conn->run("INSERT INTO helpers(parent_run, parent_provider, parent_native, provider, name, brief, "
                          "created_ms) VALUES(?1, 'claude', 'p1', 'claude', 'other', 'b', 0)",
                          parent));
  }
  EXPECT_EQ(request(c, words),
            std::unexpected(std::string("You have 1 helpers open already, and the person's limit is 1 at the same "
                                        "time. Wait for one to answer first.")));
  ASSERT_TRUE(settings_set(*ctx.db, "helpers.most", "3"));

  auto told = request(c, words);
  ASSERT_TRUE(told) << told.error();
  EXPECT_EQ(*told,
            "Your words went to helper 1, the session \"Fix login\": 21 characters, beginning \"and the password "
            "too\". Its answer comes back to you by itself.");
  Helper h = row(1);
  EXPECT_TRUE(h.waiting);
  EXPECT_EQ(h.state, "working");
  EXPECT_EQ(h.child_run, child);
  ASSERT_TRUE(test::wait_until([&] {
    return prompt_of(child, "[Tollivane] Message from the session \"Main\", which opened you as its helper.\n\n-----"
                            "\n\nand the  password too")
        .has_value();
  }));
  EXPECT_EQ((*event_body(child, "helper_told"))["prompt_id"], h.awaits);
  auto result = request(c, Json{{"verb", "result"}, {"helper", 1}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->find("done for now: its turn ended.") != std::string::npos) << *result;
}

TEST_F(HelperFlow, RefusalsBeforeAnythingStarts) {
  const int64_t parent = parent_start();
  const HelperCaller c = caller(parent);
  HelperCaller window = c;
  window.run.mode = "window";
  auto add_waiting = [&](int64_t child_of) {
    auto conn = ctx.db->lock();
    EXPECT_TRUE(conn->run("INSERT INTO helpers(parent_run, parent_provider, parent_native, provider, name, brief, "
                          "depth, child_run, created_ms) VALUES(?1, 'claude', 'p1', 'claude', 'x', 'b', 2, ?2, 0)",
                          parent, child_of));
  };
  const std::string kLimit =
      " open already, and the person's limit is {} at the same time. Wait for one to answer (`tollivane-helper "
      "list` shows them), or do this piece yourself. The person can change the limit in the settings of Tollivane, "
      "under \"Helpers\".";
  auto limit_text = [&](const char* count, const char* most) {
    std::string t = kLimit;
    t.replace(t.find("{}"), 2, most);
    return std::string("You have ") + count + t;
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const HelperCaller* who;
    std::string brief;
    std::string want;
  } cases[] = {
      {"subagents only, before the brief is read", [&] { (void)settings_set(*ctx.db, "helpers.way", " subagents"); },
       &c, "broken",
       "The person chose that work is handed to subagents only, never to a separate session (the settings of "
       "Tollivane, \"Helpers\"). Use your own tool for a subagent, or do this piece yourself."},
      {"a window run", [&] { (void)settings_set(*ctx.db, "helpers.way", "mixed"); }, &window, kBrief,
       "The studio cannot open a separate session for this session, because of the way it runs. Use a subagent or "
       "do the work yourself, and tell the person."},
      {"a broken brief", [] {}, &c, "name: A\n\n  ",
       "/x/brief.md: the brief is empty: after the header comes an empty line, then what the helper is to do."},
      {"the limit of one", [&] {
         (void)settings_set(*ctx.db, "helpers.most", "1");
         add_waiting(0);
       },
       &c, kBrief, limit_text("1 helper", "1")},
      {"the limit of two", [&] {
         (void)settings_set(*ctx.db, "helpers.most", "2");
         add_waiting(0);
       },
       &c, kBrief, limit_text("2 helpers", "2")},
      {"Claude Code in a window", [&] {
         (void)settings_set(*ctx.db, "helpers.most", "5");
         (void)settings_set(*ctx.db, "cli.claude.run", "window");
       },
       &c, kBrief,
       "On this computer the sessions of Claude Code run in a console window of their own (a setting of the person), "
       "and the studio cannot give such a session a brief. Use a subagent, or name another CLI in the brief."},
      {"no yes in a mode that asks", [&] {
         (void)settings_set(*ctx.db, "cli.claude.run", "stream");
         ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::safe, std::nullopt));
       },
       &c, kBrief,
       "This needs the person's yes in the mode of this project, and the studio has none for this file. Run the "
       "command alone, exactly as `tollivane-helper open \"<full path of the file>\"`, with no variable in it and "
       "nothing else on the line: the studio then shows it to the person, and the command waits for their answer."},
      {"a helper, nested off", [&] { add_waiting(parent); }, &c, kBrief,
       "You are a helper yourself, and a helper opens no session of its own unless the person allows it (the "
       "settings of Tollivane, \"Helpers\"). Use a subagent for a small job, or do the work yourself and say in your "
       "answer what would have deserved a session."},
      {"a helper, nested written otherwise", [&] { (void)settings_set(*ctx.db, "helpers.nested", "On"); }, &c, kBrief,
       "You are a helper yourself, and a helper opens no session of its own unless the person allows it (the "
       "settings of Tollivane, \"Helpers\"). Use a subagent for a small job, or do the work yourself and say in your "
       "answer what would have deserved a session."},
      {"a helper at depth 3", [&] {
         (void)settings_set(*ctx.db, "helpers.nested", "on");
         auto conn = ctx.db->lock();
         (void)conn->run("UPDATE helpers SET depth=3 WHERE child_run=?1", parent);
       },
       &c, kBrief, "Helpers go 3 deep at most, and you are at that depth. Do the work yourself."},
  };
  for (auto& cs : cases) {
    cs.prepare();
    auto got = request(*cs.who, open_fields(cs.brief));
    EXPECT_EQ(got, std::unexpected(cs.want)) << cs.what;
  }
  EXPECT_EQ(request(c, Json{{"verb", "close"}}),
            std::unexpected(std::string("`tollivane-helper` has no word `close`: it has open, list, result and tell.")));
  auto conn = ctx.db->lock();
  auto st = conn->query("SELECT count(*) FROM helpers WHERE child_run IS NOT NULL AND child_run <> 0 AND child_run <> ?1", parent);
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->int64(0), 0) << "no helper run was started";
}

}  // namespace
}  // namespace tv
