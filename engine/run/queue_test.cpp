#include "engine/run/queue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/live_runs.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

struct Sent {
  int64_t run;
  std::string id;
  std::string text;
  std::vector<std::string> attachments;
};

struct Queue {
  test::TempDb dir;
  std::shared_ptr<Db> db;
  std::shared_ptr<RunRegistries> runs;
  std::vector<int64_t> changed;
  std::vector<Sent> sent;
  std::optional<Refused> send_fails;

  Queue() {
    db = dir.db();
    runs = run_registries_new(db, LaunchSettings{}, [this](int64_t id) { changed.push_back(id); });
    runs->drivers.send_prompt = [this](int64_t run, const std::string& id, const std::string& text,
                                       const std::vector<std::string>& files) -> std::expected<void, Refused> {
      if (send_fails) return std::unexpected(*send_fails);
      sent.push_back({run, id, text, files});
      return {};
    };
  }

  int64_t run(std::string_view native = "", std::string_view provider = "claude") {
    auto id = run_insert(*db, provider, native, "r", "/p", "stream", "/bin/claude");
    EXPECT_TRUE(id);
    return *id;
  }
  std::shared_ptr<ClaudeLive> live(int64_t run_id) {
    auto h = std::make_shared<ClaudeLive>();
    h->run_id = run_id;
    live_claude_add(*runs, run_id, h);
    return h;
  }
  void add(int64_t run_id, const std::string& id, std::vector<std::string> files = {}) {
    auto added = queue_insert(*db, id, run_id, "text " + id, files);
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_TRUE(*added);
  }
  std::vector<std::string> ids(int64_t run_id) {
    auto list = queue_list(*db, run_id);
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    for (const auto& e : *list) out.push_back(e.id);
    return out;
  }
  void exec(const std::string& sql) {
    auto c = db->lock();
    ASSERT_TRUE(c->exec(sql)) << sql;
  }
};

TEST(RunQueue, PausedKeyAndFlag) {
  Queue q;
  int64_t named = q.run("abc");
  int64_t loose = q.run("");
  EXPECT_EQ(*queue_paused_key(*q.db, named), "queue.paused.abc");
  EXPECT_EQ(*queue_paused_key(*q.db, loose), "queue.paused.run:" + std::to_string(loose));
  EXPECT_EQ(*queue_paused_key(*q.db, 42), "queue.paused.run:42");

  for (const char* value : {"true", "yes", " 1", "", "0"}) {
    ASSERT_TRUE(settings_set(*q.db, "queue.paused.abc", value));
    EXPECT_FALSE(*queue_is_paused(*q.db, named)) << value;
  }
  ASSERT_TRUE(queue_pause(*q.db, named));
  EXPECT_TRUE(*queue_is_paused(*q.db, named));
  // The flag holds for every run of the session.
  EXPECT_TRUE(*queue_is_paused(*q.db, q.run("abc")));
  EXPECT_FALSE(*queue_is_paused(*q.db, loose));

  ASSERT_TRUE(queue_resume(*q.runs, named));
  EXPECT_FALSE(*queue_is_paused(*q.db, named));
  EXPECT_EQ(q.changed, (std::vector<int64_t>{named}));
}

TEST(RunQueue, TheQueueBelongsToTheSession) {
  Queue q;
  int64_t first = q.run("sess");
  int64_t later = q.run("sess");
  int64_t other = q.run("other");
  q.add(first, "a", {"f1", "f2"});
  q.add(later, "b");
  q.add(other, "x");
  EXPECT_FALSE(*queue_insert(*q.db, "a", later, "again", {}));

  auto list = queue_list(*q.db, later);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "a");
  EXPECT_EQ((*list)[0].run_id, first);
  EXPECT_EQ((*list)[0].text, "text a");
  EXPECT_EQ((*list)[0].attachments, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ((*list)[0].pos, 1);
  EXPECT_EQ((*list)[1].pos, 2);
  EXPECT_EQ(q.ids(other), (std::vector<std::string>{"x"}));
  EXPECT_EQ((*queue_list(*q.db, other))[0].pos, 1);

  // Entries of two runs swap places; their runs stay.
  EXPECT_TRUE(*queue_move(*q.db, "b", true));
  EXPECT_EQ(q.ids(first), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ((*queue_list(*q.db, first))[0].run_id, later);

  EXPECT_FALSE(*queue_move(*q.db, "b", true));
  EXPECT_FALSE(*queue_move(*q.db, "a", false));
  EXPECT_FALSE(*queue_move(*q.db, "nothing", true));
  EXPECT_EQ(q.ids(first), (std::vector<std::string>{"b", "a"}));
}

TEST(RunQueue, MoveFirstPutsAnEntryAtTheHeadOfItsSession) {
  Queue q;
  int64_t first = q.run("sess");
  int64_t later = q.run("sess");
  int64_t other = q.run("other");
  q.add(first, "a");
  q.add(later, "b");
  q.add(first, "c");
  q.add(other, "x");
  {
    auto conn = q.db->lock();
    ASSERT_TRUE(conn->run("UPDATE queue SET editing=1 WHERE id='c'"));
  }
  EXPECT_TRUE(*queue_move_first(*q.db, "c"));
  EXPECT_EQ(q.ids(later), (std::vector<std::string>{"c", "a", "b"}));
  auto list = queue_list(*q.db, later);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].pos, 0);
  EXPECT_FALSE((*list)[0].editing);
  // The head moved again goes lower still; the other session's line is untouched.
  EXPECT_TRUE(*queue_move_first(*q.db, "c"));
  EXPECT_EQ((*queue_list(*q.db, later))[0].pos, -1);
  EXPECT_TRUE(*queue_move_first(*q.db, "x"));
  EXPECT_EQ((*queue_list(*q.db, other))[0].pos, 0);
  EXPECT_FALSE(*queue_move_first(*q.db, "nothing"));
}

TEST(RunQueue, UnreadableAttachmentsReadAsNone) {
  Queue q;
  int64_t r = q.run();
  q.add(r, "a", {"f"});
  for (const char* text : {"not json", R"({"a":1})", R"(["ok", 3])"}) {
    {
      auto c = q.db->lock();
      ASSERT_TRUE(c->run("UPDATE queue SET attachments=?1", text));
    }
    auto list = queue_list(*q.db, r);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_TRUE((*list)[0].attachments.empty()) << text;
  }
}

TEST(RunQueue, TakenOnlyOnce) {
  Queue q;
  int64_t r = q.run();
  q.add(r, "a");
  auto taken = queue_remove(*q.db, "a");
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->text, "text a");
  EXPECT_FALSE(*queue_remove(*q.db, "a"));
  EXPECT_EQ(json_dump(queue_entry_to_json(std::nullopt)), "null");
}

TEST(RunQueue, AFailedSwapChangesNothing) {
  Queue q;
  int64_t r = q.run();
  q.add(r, "a");
  q.add(r, "b");
  // The second update of the swap fails.
  q.exec("CREATE TRIGGER no_move BEFORE UPDATE OF pos ON queue WHEN old.id='a' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(queue_move(*q.db, "b", true));
  auto list = queue_list(*q.db, r);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].id, "a");
  EXPECT_EQ((*list)[0].pos, 1);
  EXPECT_EQ((*list)[1].id, "b");
  EXPECT_EQ((*list)[1].pos, 2);
}

TEST(RunQueue, SendsTheFirstEntryWhenIdle) {
  Queue q;
  int64_t r = q.run("s");
  q.live(r);
  q.add(r, "a", {"f"});
  q.add(r, "b");
  queue_send_next(*q.runs, r);
  ASSERT_EQ(q.sent.size(), 1u);
  EXPECT_EQ(q.sent[0].run, r);
  EXPECT_EQ(q.sent[0].id, "a");
  EXPECT_EQ(q.sent[0].text, "text a");
  EXPECT_EQ(q.sent[0].attachments, (std::vector<std::string>{"f"}));
  EXPECT_EQ(q.ids(r), (std::vector<std::string>{"b"}));
}

TEST(RunQueue, NothingIsSentWhenTheRunCannotTakeIt) {
  enum class Why { not_live, window, turn, pending, paused, editing_first };
  for (Why why : {Why::not_live, Why::window, Why::turn, Why::pending, Why::paused, Why::editing_first}) {
    Queue q;
    int64_t r = q.run("s");
    std::shared_ptr<ClaudeLive> h;
    if (why != Why::not_live && why != Why::window) h = q.live(r);
    if (why == Why::window) live_window_add(*q.runs, r, std::make_shared<ClaudeWindowRun>());
    if (why == Why::turn) h->turn = true;
    if (why == Why::pending) h->sent.push_back(SentPrompt{});
    if (why == Why::paused) {
      ASSERT_TRUE(queue_pause(*q.db, r));
    }
    q.add(r, "a");
    q.add(r, "b");
    if (why == Why::editing_first) q.exec("UPDATE queue SET editing=1 WHERE id='a'");
    queue_send_next(*q.runs, r);
    EXPECT_TRUE(q.sent.empty()) << static_cast<int>(why);
    EXPECT_EQ(q.ids(r), (std::vector<std::string>{"a", "b"})) << static_cast<int>(why);
  }
}

TEST(RunQueue, AFailedSendPutsThePromptBack) {
  Queue q;
  int64_t r = q.run("s");
  q.live(r);
  q.add(r, "a", {"f"});
  q.add(r, "b");
  auto before = *queue_list(*q.db, r);
  q.send_fails = Refused(refused::CouldNotWrite{"pipe closed"});
  queue_send_next(*q.runs, r);

  auto after = queue_list(*q.db, r);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ(json_dump(queue_to_json(*after)), json_dump(queue_to_json(before)));
  EXPECT_EQ(q.changed, (std::vector<int64_t>{r}));
  auto events = run_events_page_visible(*q.db, r, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, "queue_send_failed");
  EXPECT_EQ((*events)[0].body,
            R"({"prompt":"a","error":"could not write to the session: pipe closed"})");

  // Sent on the next offer.
  q.send_fails.reset();
  queue_send_next(*q.runs, r);
  ASSERT_EQ(q.sent.size(), 1u);
  EXPECT_EQ(q.sent[0].id, "a");
  EXPECT_EQ(q.sent[0].attachments, (std::vector<std::string>{"f"}));
}

TEST(RunQueue, APromptPutBackStaysFirst) {
  Queue q;
  int64_t r = q.run("s");
  q.live(r);
  q.add(r, "a");
  // While the only entry is being sent, the person queues another one; the queue was
  // empty, so it takes position 1 too.
  q.runs->drivers.send_prompt = [&](int64_t, const std::string&, const std::string&,
                                    const std::vector<std::string>&) -> std::expected<void, Refused> {
    q.add(r, "b");
    return std::unexpected(Refused(refused::Busy{}));
  };
  queue_send_next(*q.runs, r);
  EXPECT_EQ(q.ids(r), (std::vector<std::string>{"a", "b"}));
}

TEST(RunQueue, EndOfEditingOffersTheQueue) {
  Queue q;
  int64_t r = q.run("s");
  q.live(r);
  q.add(r, "a");
  ASSERT_TRUE(queue_set_editing(*q.runs, r, "a", true));
  EXPECT_EQ((*queue_list(*q.db, r))[0].editing, true);
  queue_send_next(*q.runs, r);
  EXPECT_TRUE(q.sent.empty());

  std::vector<std::string> files = {"f9"};
  // Blank text without attachments is refused and changes nothing; with one it is kept.
  auto blank = queue_entry_edit(*q.runs, r, "a", " ", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), RefusedKind::empty_prompt);
  EXPECT_EQ((*queue_list(*q.db, r))[0].text, "text a");
  ASSERT_TRUE(queue_entry_edit(*q.runs, r, "a", "new words", files));
  ASSERT_EQ(q.sent.size(), 1u);
  EXPECT_EQ(q.sent[0].text, "new words");
  EXPECT_EQ(q.sent[0].attachments, files);
  EXPECT_EQ(q.changed, (std::vector<int64_t>{r, r}));

  q.add(r, "b");
  ASSERT_TRUE(queue_set_editing(*q.runs, r, "b", true));
  ASSERT_TRUE(queue_set_editing(*q.runs, r, "b", false));
  ASSERT_EQ(q.sent.size(), 2u);
  EXPECT_EQ(q.sent[1].id, "b");
}

TEST(RunQueue, SuggestionsAreKeptByTheRules) {
  struct Case {
    std::string id;
    std::string text;
    bool kept;
    std::string stored;
  };
  std::string e300, a301(301, 'a');
  for (int i = 0; i < 300; ++i) e300 += "\u00e9";
  const std::vector<Case> cases = {
      {"s1", "  do the next step \n", true, "do the next step"},
      {"s1", "two\nlines", false, ""},
      {"s1", " \n ", false, ""},
      {"s1", e300, true, e300},
      {"s1", a301, false, ""},
  };
  for (const auto& c : cases) {
    Queue q;
    int64_t r = q.run();
    EXPECT_EQ(prompt_suggestion_keep(*q.runs, r, c.id, c.text), c.kept) << c.text;
    auto got = run_suggestion_get(*q.runs, r);
    ASSERT_EQ(got.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(got->id, c.id);
      EXPECT_EQ(got->text, c.stored);
    }
  }

  Queue q;
  int64_t r = q.run();
  ASSERT_TRUE(prompt_suggestion_keep(*q.runs, r, "  ", "hello"));
  EXPECT_EQ(run_suggestion_get(*q.runs, r)->id.size(), 36u);

  ASSERT_TRUE(settings_set(*q.db, "prompt.suggest", "OFF"));
  EXPECT_TRUE(prompt_suggestion_keep(*q.runs, r, "x", "hello"));
  ASSERT_TRUE(settings_set(*q.db, "prompt.suggest", "  off "));
  EXPECT_FALSE(prompt_suggest_on(*q.db));
  EXPECT_FALSE(prompt_suggestion_keep(*q.runs, r, "y", "hello"));
  EXPECT_EQ(run_suggestion_get(*q.runs, r)->id, "x");

  ASSERT_TRUE(settings_set(*q.db, "prompt.suggest", "on"));
  q.add(r, "queued");
  EXPECT_FALSE(prompt_suggestion_keep(*q.runs, r, "z", "hello"));
}

TEST(RunQueue, APromptWaitsWhileTheRunIsBusy) {
  Queue q;
  int64_t r = q.run("s");
  auto h = q.live(r);
  EXPECT_FALSE(*queue_add_or_send(*q.runs, r, "p1", "one", {}));
  ASSERT_EQ(q.sent.size(), 1u);

  h->turn = true;
  EXPECT_TRUE(*queue_add_or_send(*q.runs, r, "p2", "two", {}));
  EXPECT_EQ(q.ids(r), (std::vector<std::string>{"p2"}));
  EXPECT_EQ(q.changed, (std::vector<int64_t>{r}));
  // Idle again, but an earlier prompt still waits: the new one goes behind it, and the
  // queue is offered at once, so the earlier one goes now.
  h->turn = false;
  EXPECT_TRUE(*queue_add_or_send(*q.runs, r, "p3", "three", {}));
  EXPECT_EQ(q.ids(r), (std::vector<std::string>{"p3"}));
  ASSERT_EQ(q.sent.size(), 2u);
  EXPECT_EQ(q.sent[1].id, "p2");

  // queue.off: Claude Code takes every prompt at once.
  ASSERT_TRUE(settings_set(*q.db, "queue.off", "1"));
  h->turn = true;
  EXPECT_FALSE(*queue_add_or_send(*q.runs, r, "p4", "four", {}));
  ASSERT_EQ(q.sent.size(), 3u);
  EXPECT_EQ(q.sent[2].id, "p4");

  // A blank prompt without attachments is refused before anything else.
  auto blank = queue_add_or_send(*q.runs, r, "p5", "  ", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), RefusedKind::empty_prompt);

  // A Codex run keeps its queue whatever queue.off says.
  int64_t c = q.run("c", "codex");
  auto codex = std::make_shared<CodexLive>();
  codex->turn = true;
  live_codex_add(*q.runs, c, codex);
  EXPECT_TRUE(*queue_add_or_send(*q.runs, c, "c1", "x", {}));

  // A send that fails is refused as the sender refused it.
  q.send_fails = Refused(refused::RunGone{99});
  auto gone = queue_add_or_send(*q.runs, 99, "g", "x", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), RefusedKind::run_gone);
}

TEST(RunQueue, JsonForm) {
  QueuedPrompt e{"a", 3, "hi", {"f"}, 2, "2026-01-01T00:00:00.000Z", true};
  EXPECT_EQ(json_dump(queue_entry_to_json(e)),
            R"({"id":"a","run_id":3,"text":"hi","attachments":["f"],"pos":2,"created_at":"2026-01-01T00:00:00.000Z","editing":true})");
}

}  // namespace
}  // namespace tv
