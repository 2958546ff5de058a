#include "engine/host/helper_cmds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

// Stand-ins for the records of other areas: only their identity matters here, they are
// never looked into.
template <class T>
std::shared_ptr<const T> opaque(std::shared_ptr<int> holder) {
  return std::shared_ptr<const T>(holder, reinterpret_cast<const T*>(holder.get()));
}

class HelperCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.db = dir.db();
    services.ticket_of_run = [](int64_t run) -> std::optional<std::string> {
      if (run == 5) return "t5-secret";
      if (run == 6) return "t6-secret";
      return std::nullopt;
    };
    services.info_for_run = [this](Db&, int64_t run) -> std::expected<std::shared_ptr<const HelperContext>, std::string> {
      asked_run = run;
      return opaque<HelperContext>(info_box);
    };
    services.command_do = [this](const Json& command, EngineContext&, const HelperContext& info) -> HelperWords {
      EXPECT_EQ(static_cast<const void*>(&info), static_cast<const void*>(info_box.get()));
      done.push_back(command.value("verb", std::string("(none)")));
      if (command.value("verb", "") == "tell") return std::unexpected("There is no helper to tell.");
      return "Done: " + command.value("verb", std::string("?"));
    };
    services.brief_read = [this](EngineContext&, int64_t, const Json& command)
        -> std::expected<std::shared_ptr<const PictureBrief>, std::string> {
      if (command.value("brief", "") == "bad") return std::unexpected("The brief file changed.");
      return opaque<PictureBrief>(info_box);
    };
    services.paint = [this](EngineContext&, const PictureBrief&, const std::string& text) -> HelperWords {
      painted.push_back(text);
      return "Painted 2 pictures.";
    };
  }

  Json command(Json run, Json ticket, std::string verb = "list") {
    Json c = {{"token", "x"}, {"role", "helper"}, {"verb", verb}};
    if (!run.is_discarded()) c["run"] = run;
    if (!ticket.is_discarded()) c["ticket"] = ticket;
    return c;
  }

  test::TempDb dir;
  EngineContext ctx;
  HelperServices services;
  std::shared_ptr<int> info_box = std::make_shared<int>(1);
  int64_t asked_run = 0;
  std::vector<std::string> done;
  std::vector<std::string> painted;
};

TEST_F(HelperCmds, SessionCheckRefusesAnythingButTheRunsOwnTicket) {
  Json none = Json(Json::value_t::discarded);
  struct Case {
    const char* name;
    Json run;
    Json ticket;
  } cases[] = {
      {"run 0", 0, "t5-secret"},
      {"negative run", -5, "t5-secret"},
      {"run as text", "5", "t5-secret"},
      {"run as fraction", 5.0, "t5-secret"},
      {"no run", none, "t5-secret"},
      {"ticket of another run", 5, "t6-secret"},
      {"ticket with an extra character", 5, "t5-secret!"},
      {"ticket cut short", 5, "t5-secre"},
      {"ticket not a text", 5, 12},
      {"no ticket", 5, none},
      {"run without a ticket", 7, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(helper_verb_serve(command(tc.run, tc.ticket), ctx, services),
              (HelperAnswer{false, std::string(kHelperUnknownSession)}));
    EXPECT_EQ(helper_verb_serve(command(tc.run, tc.ticket, "paint"), ctx, services),
              (HelperAnswer{false, std::string(kPaintUnknownSession)}));
  }
  EXPECT_TRUE(done.empty());
  EXPECT_TRUE(painted.empty());
}

TEST_F(HelperCmds, VerbsOfAKnownSessionReachTheHelperLogic) {
  EXPECT_EQ(helper_verb_serve(command(5, "t5-secret", "open"), ctx, services), (HelperAnswer{true, "Done: open"}));
  EXPECT_EQ(asked_run, 5);
  // A verb this side does not know is the helper logic's to answer.
  EXPECT_EQ(helper_verb_serve(command(6, "t6-secret", "juggle"), ctx, services), (HelperAnswer{true, "Done: juggle"}));
  EXPECT_EQ(helper_verb_serve(command(5, "t5-secret", "tell"), ctx, services),
            (HelperAnswer{false, "There is no helper to tell."}));
  EXPECT_EQ(done, (std::vector<std::string>{"open", "juggle", "tell"}));
}

TEST_F(HelperCmds, HelperContextRefusalIsTheAnswer) {
  services.info_for_run = [](Db&, int64_t) -> std::expected<std::shared_ptr<const HelperContext>, std::string> {
    return std::unexpected("This session has no name of its CLI yet. Try again in a moment.");
  };
  EXPECT_EQ(helper_verb_serve(command(5, "t5-secret"), ctx, services),
            (HelperAnswer{false, "This session has no name of its CLI yet. Try again in a moment."}));
  EXPECT_TRUE(done.empty());
}

TEST_F(HelperCmds, PaintGetsItsTextOrAnEmptyOne) {
  Json with_text = command(5, "t5-secret", "paint");
  with_text["text"] = "a red fox";
  EXPECT_EQ(helper_verb_serve(with_text, ctx, services), (HelperAnswer{true, "Painted 2 pictures."}));
  Json without = command(5, "t5-secret", "paint");
  EXPECT_EQ(helper_verb_serve(without, ctx, services), (HelperAnswer{true, "Painted 2 pictures."}));
  without["text"] = 12;
  EXPECT_EQ(helper_verb_serve(without, ctx, services), (HelperAnswer{true, "Painted 2 pictures."}));
  EXPECT_EQ(painted, (std::vector<std::string>{"a red fox", "", ""}));

  Json bad_brief = command(5, "t5-secret", "paint");
  bad_brief["brief"] = "bad";
  EXPECT_EQ(helper_verb_serve(bad_brief, ctx, services), (HelperAnswer{false, "The brief file changed."}));
  EXPECT_EQ(painted.size(), 3u);
}

TEST_F(HelperCmds, WithoutTheTicketServiceNothingIsDone) {
  services.ticket_of_run = nullptr;
  EXPECT_EQ(helper_verb_serve(command(5, "t5-secret"), ctx, services),
            (HelperAnswer{false, std::string(kHelperUnknownSession)}));
  EXPECT_TRUE(done.empty());
}

TEST_F(HelperCmds, AnswerIsOkThenSay) {
  EXPECT_EQ(json_dump(helper_answer_json({true, "fine"})), R"({"ok":true,"say":"fine"})");
}

}  // namespace
}  // namespace tv
