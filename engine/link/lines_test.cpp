#include "engine/link/lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv {
namespace {

const std::vector<Holder> kTwoHolders = {{4242, "cli", "claude", "running"}, {7, "vscode", "code", "idle"}};

struct RefusedCase {
  Refused refusal;
  const char* json;
  const char* text;
};

// One case per kind, in declaration order; the JSON text is the exact wire form.
const std::vector<RefusedCase>& refused_cases() {
  static const std::vector<RefusedCase> cases = {
      {refused::CliMissing{{"/usr/bin", "/opt/claude"}, std::nullopt},
       R"({"code":"cli_missing","looked_in":["/usr/bin","/opt/claude"]})",
       "Claude Code was not found. Looked in: /usr/bin, /opt/claude"},
      {refused::EngineGone{"no answer"}, R"({"code":"engine_gone","reason":"no answer"})",
       "the engine of the studio did not answer: no answer"},
      {refused::NameNeeded{}, R"({"code":"name_needed"})", "a session needs a name before it starts"},
      {refused::EmptyPrompt{}, R"({"code":"empty_prompt"})", "the prompt is empty"},
      {refused::FolderMissing{"/p/x"}, R"({"code":"folder_missing","path":"/p/x"})", "folder not found: /p/x"},
      {refused::SessionUnknown{"claude:abc"}, R"({"code":"session_unknown","id":"claude:abc"})",
       "session not found: claude:abc"},
      {refused::TranscriptMissing{"/t.jsonl"}, R"({"code":"transcript_missing","path":"/t.jsonl"})",
       "the session file is gone, it cannot be continued: /t.jsonl"},
      {refused::NotYetBuilt{"request 'x'"}, R"({"code":"not_yet_built","what":"request 'x'"})",
       "not built yet: request 'x'"},
      {refused::Held{kTwoHolders},
       R"({"code":"held","by":[{"pid":4242,"entrypoint":"cli","name":"claude","status":"running"},)"
       R"({"pid":7,"entrypoint":"vscode","name":"code","status":"idle"}]})",
       "the session is open in another program: cli (pid 4242), vscode (pid 7)"},
      {refused::WrittenJustNow{18446744073709551615ull},
       R"({"code":"written_just_now","seconds_ago":18446744073709551615})",
       "the session file was written 18446744073709551615 seconds ago by another program"},
      {refused::Outside{"the terminal", {}}, R"({"code":"outside","place":"the terminal","by":[]})",
       "the session belongs to the terminal; bring it into the studio first"},
      {refused::RunGone{-3}, R"({"code":"run_gone","id":-3})", "this session is not running: -3"},
      {refused::Busy{}, R"({"code":"busy"})", "the session is busy; wait for the turn to end"},
      {refused::InWindow{}, R"({"code":"in_window"})", "this session runs in its own window; write to it there"},
      {refused::LoginNeeded{"codex", 12, "token expired"},
       R"({"code":"login_needed","provider":"codex","account":12,"words":"token expired"})",
       "the sign-in of codex does not work: token expired"},
      {refused::PocketChanged{"claude", "extra usage"},
       R"({"code":"pocket_changed","provider":"claude","pocket":"extra usage"})",
       "headless sessions of claude are paid from extra usage; say yes to that first"},
      {refused::CreditAsk{std::nullopt, 300}, R"({"code":"credit_ask","resets_at_ms":null,"window_minutes":300})",
       "the plan of Codex is used up; going on spends bought credit, say yes to that first"},
      {refused::CouldNotStart{"spawn failed"}, R"({"code":"could_not_start","reason":"spawn failed"})",
       "spawn failed"},
      {refused::CouldNotWrite{"pipe closed"}, R"({"code":"could_not_write","reason":"pipe closed"})",
       "could not write to the session: pipe closed"},
      {refused::Storage{"disk full"}, R"({"code":"storage","reason":"disk full"})", "could not save: disk full"},
      {Refused::not_changed("busy", Json(nullptr)), R"({"code":"not_changed","reason":"busy","now":null})",
       "the session did not take the change: busy"},
      {refused::WrongComputer{"aaaa", "bbbb"}, R"({"code":"wrong_computer","asked":"aaaa","this":"bbbb"})",
       "the request is for computer aaaa, and this is computer bbbb"},
      {refused::UpdateNeeded{"caller"}, R"({"code":"update_needed","side":"caller"})",
       "the studio and the engine speak no version of the protocol in common; the caller has to be updated"},
      {refused::BadRequest{"a request is an object"}, R"({"code":"bad_request","reason":"a request is an object"})",
       "the request could not be read: a request is an object"},
      {refused::ComputerAway{"c1", "Desk"}, R"({"code":"computer_away","computer":"c1","name":"Desk"})",
       "the computer Desk (c1) does not answer"},
  };
  return cases;
}

TEST(HostLinesRefused, EveryKindHasItsWireFormAndSentence) {
  const auto& cases = refused_cases();
  ASSERT_EQ(cases.size(), size_t(kRefusedKinds));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.json);
    EXPECT_EQ(static_cast<size_t>(c.refusal.kind()), i);
    EXPECT_EQ(json_dump(refused_to_json(c.refusal)), c.json);
    EXPECT_EQ(refused_text(c.refusal), c.text);
    EXPECT_EQ(refused_kind_from_code(c.refusal.code()), c.refusal.kind());
  }
}

TEST(HostLinesRefused, ReadsBackWhatItWrites) {
  for (const auto& c : refused_cases()) {
    SCOPED_TRACE(c.json);
    auto back = refused_from_json(*json_parse_strict(c.json));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind(), c.refusal.kind());
    EXPECT_EQ(json_dump(refused_to_json(*back)), c.json);
  }
}

TEST(HostLinesRefused, MoreShapesOfTheFieldedKinds) {
  struct Case {
    Refused refusal;
    const char* json;
    const char* text;
  } cases[] = {
      {refused::CreditAsk{1767225600999, std::nullopt},
       R"({"code":"credit_ask","resets_at_ms":1767225600999,"window_minutes":null})", nullptr},
      {refused::Outside{"the terminal", {kTwoHolders[0]}},
       R"({"code":"outside","place":"the terminal","by":[{"pid":4242,"entrypoint":"cli","name":"claude","status":"running"}]})",
       "the session belongs to the terminal; bring it into the studio first (open now in: cli (pid 4242))"},
      {Refused::not_changed("kept for the next turn", *json_parse_strict(R"({"model":"m","effort":[1,2]})")),
       R"({"code":"not_changed","reason":"kept for the next turn","now":{"model":"m","effort":[1,2]}})", nullptr},
      {refused::CliMissing{{}, std::nullopt}, R"({"code":"cli_missing","looked_in":[]})", "Claude Code was not found. Looked in: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_dump(refused_to_json(c.refusal)), c.json);
    if (c.text) {
      EXPECT_EQ(refused_text(c.refusal), c.text);
    }
    auto back = refused_from_json(*json_parse_strict(c.json));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.refusal);
  }
}

TEST(HostLinesRefused, ReadingBackRefusesWhatIsNotARefusal) {
  const char* bad[] = {
      R"([1,2])",
      R"({"reason":"x"})",
      R"({"code":"no_such_kind"})",
      R"({"code":"engine_gone"})",
      R"({"code":"engine_gone","reason":5})",
      R"({"code":"run_gone","id":1.5})",
      R"({"code":"run_gone","id":18446744073709551615})",
      R"({"code":"written_just_now","seconds_ago":-1})",
      R"({"code":"held","by":[{"pid":1,"entrypoint":"a","name":"b"}]})",
      R"({"code":"held","by":[{"pid":4294967296,"entrypoint":"a","name":"b","status":"c"}]})",
      R"({"code":"credit_ask","resets_at_ms":null})",
      R"({"code":"not_changed","reason":"r"})",
      R"({"code":"cli_missing","looked_in":["a",1]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(refused_from_json(*json_parse_strict(text)));
  }
  // Keys beyond the kind's fields are ignored.
  auto extra = refused_from_json(*json_parse_strict(R"({"code":"busy","why":"turn"})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->kind(), RefusedKind::busy);
}

TEST(HostLinesOutcome, TheFourOutcomes) {
  auto v = outcome_value(*json_parse_strict(R"({"run":7,"name":"n"})"));
  EXPECT_FALSE(v.is_refused());
  EXPECT_EQ(v.answer_text(), R"({"run":7,"name":"n"})");

  auto r = outcome_refused(refused::SessionUnknown{"s"});
  ASSERT_TRUE(r.is_refused());
  EXPECT_EQ(json_dump(r.refusal()), R"({"code":"session_unknown","id":"s"})");

  auto b = outcome_bad_request("the request does not say `id`");
  EXPECT_EQ(json_dump(b.refusal()), R"({"code":"bad_request","reason":"the request does not say `id`"})");

  struct Case {
    const char* handler;
    const char* refusal;
  } cases[] = {
      {R"({"code":"not_connected","reason":"this project is not connected"})",
       R"({"code":"bad_request","reason":"this project is not connected"})"},
      {R"({"code":"x","reason":3})", R"({"code":"bad_request","reason":"{\"code\":\"x\",\"reason\":3}"})"},
      {R"("plain")", R"({"code":"bad_request","reason":"\"plain\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    auto o = outcome_handler_refusal(*json_parse_strict(c.handler));
    ASSERT_TRUE(o.is_refused());
    EXPECT_EQ(json_dump(o.refusal()), c.refusal);
  }
}

TEST(HostLinesLines, AnswerLinesKeepIdAndTheHandlersTextAsWritten) {
  // The handler's text is not parsed again: its spacing and key order stay.
  auto answered = HostOutcome::answered(R"({ "b" : 1, "a" : [ ] })");
  struct Case {
    const char* request;
    HostOutcome outcome;
    const char* line;
  } cases[] = {
      {R"({"op":"ping"})", answered, R"({"id":null,"ok":{ "b" : 1, "a" : [ ] }})"},
      {R"({"id":"abc","op":"ping"})", HostOutcome::answered("true"), R"({"id":"abc","ok":true})"},
      {R"({"id":41,"op":"x"})", outcome_refused(refused::Busy{}), R"({"id":41,"refused":{"code":"busy"}})"},
      {R"({"id":2,"op":"x"})", HostOutcome::answered(""), R"({"id":2,"ok":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EngineRequest req = engine_request_read(*json_parse_strict(c.request));
    EXPECT_EQ(engine_answer_line(req.id.get(), c.outcome), c.line);
  }
  EXPECT_EQ(engine_answer_bad_line(kRequestNotObject),
            R"({"id":null,"refused":{"code":"bad_request","reason":"a request is an object"}})");
}

TEST(HostLinesLines, RequestFieldsAndTheirDefaults) {
  EngineRequest r = engine_request_read(*json_parse_strict(R"({"id":3,"op":5,"for":"c1"})"));
  EXPECT_EQ(r.id.get(), Json(3));
  EXPECT_EQ(r.op, "");
  EXPECT_TRUE(r.args.get().is_null());
  EXPECT_EQ(r.for_computer, "c1");

  r = engine_request_read(*json_parse_strict(R"({"op":"ask","args":{"op":"x","computer":""},"for":7})"));
  EXPECT_TRUE(r.id.is_null());
  EXPECT_EQ(r.op, "ask");
  EXPECT_EQ(json_dump(r.args.get()), R"({"op":"x","computer":""})");
  EXPECT_FALSE(r.for_computer);

  EXPECT_EQ(json_dump(engine_request_json(9, "runs", Json::object(), std::nullopt)),
            R"({"id":9,"op":"runs","args":{}})");
  EXPECT_EQ(json_dump(engine_request_json(10, "run_feed", *json_parse_strict(R"({"run":1})"), "c1")),
            R"({"id":10,"op":"run_feed","args":{"run":1},"for":"c1"})");
}

TEST(HostLinesLines, PushLines) {
  EXPECT_EQ(push_line("pairing"), R"({"push":"pairing"})");
  EXPECT_EQ(push_line("run", *json_parse_strict(R"({"run":3})")), R"({"push":"run","data":{"run":3}})");
  EXPECT_EQ(push_line("alerts-changed", Json(nullptr)), R"({"push":"alerts-changed","data":null})");
}

TEST(HostLinesLines, CallerSortsLinesIntoPushesAnswersAndOthers) {
  using K = LinkLine::Kind;
  struct Case {
    const char* line;
    K kind;
    uint64_t id;
    const char* push;
  } cases[] = {
      {"{\"push\":\"run\",\"data\":1}\n", K::push, 0, "run"},
      {"{\"push\":\"face-show\",\"id\":4}\r\n", K::push, 0, "face-show"},
      // A `push` that is not a text leaves the line to its id.
      {R"({"push":5,"id":6,"ok":1})", K::answer, 6, nullptr},
      {R"({"id":0,"ok":null})", K::answer, 0, nullptr},
      {"{\"id\":18446744073709551615,\"ok\":1}\r\n", K::answer, 18446744073709551615ull, nullptr},
      {R"({"id":-1,"ok":1})", K::other, 0, nullptr},
      {R"({"id":2.5,"ok":1})", K::other, 0, nullptr},
      {R"({"id":2.0,"ok":1})", K::other, 0, nullptr},
      {R"({"id":"2","ok":1})", K::other, 0, nullptr},
      {R"({"ok":1})", K::other, 0, nullptr},
      {R"([1,2])", K::other, 0, nullptr},
      {"not json\n", K::other, 0, nullptr},
      {"", K::other, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LinkLine l = link_line_read(c.line);
    EXPECT_EQ(l.kind, c.kind);
    if (c.kind == K::answer) {
      EXPECT_EQ(l.id, c.id);
    }
    if (c.push) {
      EXPECT_EQ(l.push, c.push);
    }
    if (c.kind != K::other) {
      EXPECT_TRUE(l.object.get().is_object());
    }
  }
}

TEST(HostLinesLines, RequestLineReadGivesARequestOrItsRefusal) {
  struct Case {
    std::string line;
    const char* request;  // compact JSON of the request, or null
    const char* refusal;  // the start of the refusal line, or null
  } cases[] = {
      {"{\"id\":1,\"op\":\"ping\"}\r\n", R"({"id":1,"op":"ping"})", nullptr},
      {"  \t\n", nullptr, nullptr},
      {"[1,2]\n", nullptr, R"({"id":null,"refused":{"code":"bad_request","reason":"a request is an object"}})"},
      {"{\"id\":1,\"id\":2}\n", nullptr,
       R"({"id":null,"refused":{"code":"bad_request","reason":"duplicate key \"id\" in JSON"}})"},
      {"{\"args\":" + std::string(kJsonDepthLimit, '[') + "}\n", nullptr,
       R"({"id":null,"refused":{"code":"bad_request","reason":"JSON nested deeper than)"},
      {"{\"op\":\n", nullptr, R"({"id":null,"refused":{"code":"bad_request","reason":"[json.exception.parse_error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    RequestLineRead read = request_line_read(c.line);
    if (c.request) {
      ASSERT_TRUE(read.request);
      EXPECT_EQ(json_dump(*read.request), c.request);
    } else {
      EXPECT_FALSE(read.request);
    }
    if (c.refusal)
      EXPECT_TRUE(read.refusal.starts_with(c.refusal)) << read.refusal;
    else
      EXPECT_EQ(read.refusal, "");
  }
}

TEST(HostLinesLines, LineEndDrop) {
  struct Case {
    std::string in, out;
  } cases[] = {{"a\n", "a"}, {"a\r\n", "a"}, {"a", "a"}, {"a\r", "a\r"}, {"a\r\r\n", "a\r"}, {"\n", ""}, {"", ""}};
  for (auto c : cases) {
    line_end_drop(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
}  // namespace tv
