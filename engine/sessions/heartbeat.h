// The blocks of automation turns: an automation's turn starts with a user message in a
// <heartbeat> block (the automation's id, the time and its instructions) and ends with an
// assistant message in a <heartbeat> block (its decision and an optional message). These
// readers turn either block into one record, so that such turns are shown as automation
// cards and never taken for the person's words. Text only, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json.h"

namespace tv {

struct HeartbeatRecord {
  /// "ran" for the prompt block, "answered" for the decision block.
  std::string kind;
  std::string automation_id;
  std::optional<std::string> current_time_iso;
  std::optional<std::string> instructions;
  std::optional<std::string> decision;
  std::optional<std::string> message;
};

using HeartbeatPairs = std::vector<std::pair<std::string, std::string>>;

/// The prompt block of a user message (leading blanks ignored; its last element may be
/// cut short); nothing when the text is no such block.
std::optional<HeartbeatRecord> heartbeat_prompt_parse(std::string_view text);
/// The decision block of an assistant message (blanks around it ignored; closed at the
/// very end); nothing when the text is no such block.
std::optional<HeartbeatRecord> heartbeat_decision_read(std::string_view text);
/// The elements after the opening tag in text order; nothing when anything else stands
/// between them. Lenient lets the last element run unclosed to the end.
std::optional<HeartbeatPairs> heartbeat_elements_read(std::string_view text, bool lenient);
/// The trimmed value of the one element of that name; nothing when none or several.
std::optional<std::string> heartbeat_element_get(const HeartbeatPairs& pairs, std::string_view name);
/// Replaces &lt; &gt; &quot; &apos; and last &amp;; other entities stay.
std::string xml_entities_unescape(std::string_view text);
/// The record as the interface's "automation" object: "kind", "id", "at",
/// "instructions", "decision", "message" (absent fields left out).
Json heartbeat_to_json(const HeartbeatRecord& record);

}  // namespace tv
