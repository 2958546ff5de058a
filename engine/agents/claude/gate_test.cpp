#include "engine/agents/claude/gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/permit/rules_file.h"
#include "engine/run/env.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

Json parse(std::string_view text) { return *json_parse_strict(text); }

TEST(ClaudeGate, ShapeLeavesOutTheDescriptionAndTellsToolsApart) {
  const Json a = parse(R"({"command":"make","description":"build it"})");
  const Json b = parse(R"({"command":"make","description":"build again"})");
  const Json c = parse(R"({"command":"make test"})");
  EXPECT_EQ(request_shape_hash("Bash", a), request_shape_hash("Bash", b));
  EXPECT_NE(request_shape_hash("Bash", a), request_shape_hash("PowerShell", a));
  EXPECT_NE(request_shape_hash("Bash", a), request_shape_hash("Bash", c));
  // The first 16 hexadecimal digits of SHA-256 of "Bash", a zero byte and {"command":"make"}
  // (an agent cannot make two requests meet on purpose, as it could with a 64-bit FNV hash).
  EXPECT_EQ(request_shape_hash("Bash", a),
            "allowed-" + sha256_hex(std::string("Bash") + '\0' + R"({"command":"make"})").substr(0, 16));
  EXPECT_EQ(request_shape_hash("Bash", a).size(), 24u);
}

TEST(ClaudeGate, AllowingAnswersCarryTheInput) {
  const Json input = parse(R"({"file_path":"a"})");
  EXPECT_EQ(claude_answer_form(parse(R"({"behavior":"allow"})"), input).dump(),
            R"({"behavior":"allow","updatedInput":{"file_path":"a"}})");
  // An input the person changed is kept; denials and other values go as they are.
  EXPECT_EQ(claude_answer_form(parse(R"({"behavior":"allow","updatedInput":{"file_path":"b"}})"), input).dump(),
            R"({"behavior":"allow","updatedInput":{"file_path":"b"}})");
  EXPECT_EQ(claude_answer_form(permit_deny_by_rule_answer("Bash(rm:*)"), input), permit_deny_by_rule_answer("Bash(rm:*)"));
  EXPECT_EQ(claude_answer_form(Json(nullptr), input), Json(nullptr));
  EXPECT_EQ(permit_deny_stopping_answer()["message"].get<std::string>().size(), 165u);
}

}  // namespace
}  // namespace tv
