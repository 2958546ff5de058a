#include "engine/sessions/heartbeat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv {
namespace {

// The record as compact JSON, or "none".
std::string beat_text(const std::optional<HeartbeatRecord>& r) { return r ? heartbeat_to_json(*r).dump() : "none"; }

TEST(Heartbeat, PromptBlocks) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"  \n<heartbeat><automation_id>a1</automation_id><instructions>Check the build</instructions></heartbeat>",
       R"({"kind":"ran","id":"a1","instructions":"Check the build"})"},
      {"<heartbeat><automation_id>a1</automation_id><current_time_iso></current_time_iso>"
       "<instructions>x</instructions></heartbeat>",
       R"({"kind":"ran","id":"a1","instructions":"x"})"},
      {"<heartbeat><automation_id>a1</automation_id><current_time_iso>2025-01-02T03:04:05Z</current_time_iso>"
       "<instructions>Check the bu\xE2\x80\xA6",
       R"({"kind":"ran","id":"a1","at":"2025-01-02T03:04:05Z","instructions":"Check the bu"})"},
      {"<heartbeat><automation_id>a1</automation_id><instructions>x</instructions></heartbeat> more", "none"},
      {"<heartbeat><automation_id>a1</automation_id></heartbeat>", "none"},
      {"<heartbeat><automation_id></automation_id><instructions>x</instructions>",
       R"({"kind":"ran","id":"","instructions":"x"})"},
      {"<heartbeat><automation_id>a</automation_id><automation_id>b</automation_id><instructions>x</instructions>",
       "none"},
      {"<heartbeat><automation_id>a</automation_id><instructions>one</instructions><instructions>two</instructions>",
       R"({"kind":"ran","id":"a","instructions":"one"})"},
      {"<heartbeat><automation_id>a</automation_id><note>n</note><instructions>x</instructions>", "none"},
      {"<heartbeat><automation-id>a</automation-id><instructions>x</instructions>", "none"},
      {"<heartbeat>words<automation_id>a</automation_id><instructions>x</instructions>", "none"},
      {"plain words", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(beat_text(heartbeat_prompt_parse(c.text)), c.want) << c.text;
}

TEST(Heartbeat, DecisionBlocks) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {" <heartbeat><automation_id>a1</automation_id><decision>DONT_NOTIFY</decision></heartbeat>\n",
       R"({"kind":"answered","id":"a1","decision":"DONT_NOTIFY"})"},
      {"<heartbeat><automation_id>a1</automation_id><decision>NOTIFY</decision>", "none"},
      {"<heartbeat><automation_id>a1</automation_id><decision>NOTIFY</heartbeat>", "none"},
      {"<heartbeat><automation_id>a1</automation_id><decision>  </decision></heartbeat>", "none"},
      {"<heartbeat><automation_id>a1</automation_id><decision>N</decision>"
       "<message>see <b>this</b> &amp;lt; &lt;</message></heartbeat>",
       R"({"kind":"answered","id":"a1","decision":"N","message":"see <b>this</b> &lt; <"})"},
      {"<heartbeat><automation_id>a1</automation_id><decision>N</decision><message></message></heartbeat>",
       R"({"kind":"answered","id":"a1","decision":"N","message":""})"},
      {"<heartbeat><automation_id>a1</automation_id><décision>N</décision></heartbeat>", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(beat_text(heartbeat_decision_read(c.text)), c.want) << c.text;
  EXPECT_EQ(xml_entities_unescape("&amp;lt; &#38; &quot;q&apos;"), "&lt; &#38; \"q'");
}

}  // namespace
}  // namespace tv
