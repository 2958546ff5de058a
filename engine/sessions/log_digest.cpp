// The record of one session-log read. See log_digest.h.
#include "engine/sessions/log_digest.h"

#include <nlohmann/json.hpp>

#include <array>

#include "engine/base/json.h"
#include "engine/base/text.h"

namespace tv {

std::string_view step_kind_word(StepKind kind) {
  static constexpr std::array<std::string_view, 8> kWords = {"command", "edit", "read", "search",
                                                             "web",     "task", "tool", "image"};
  return kWords[static_cast<size_t>(kind)];
}

std::string_view tail_kind_word(TailKind kind) {
  switch (kind) {
    case TailKind::user_prompt: return "user_prompt";
    case TailKind::tool_result: return "tool_result";
    case TailKind::assistant_busy: return "assistant_busy";
    case TailKind::assistant_end: return "assistant_end";
    case TailKind::limited: return "limited";
    case TailKind::none: break;
  }
  return "none";
}

std::string user_cursor_to_text(const UserCursor& cursor) {
  Json j = Json::object();
  j["mark"] = cursor.mark;
  j["ids"] = cursor.ids;
  j["copies"] = cursor.copies;
  return json_dump(j);
}

UserCursor user_cursor_parse(std::string_view text) {
  UserCursor out;
  auto j = json_parse(text);
  if (!j) return out;
  auto texts = [](const Json& v) {
    std::vector<std::string> list;
    if (!v.is_array()) return list;
    for (const auto& item : v)
      if (item.is_string()) list.push_back(item.get<std::string>());
    return list;
  };
  // The object form, or the three values in order as an array.
  if (j->is_array()) {
    if (j->size() != 3) return out;
    if ((*j)[0].is_string()) out.mark = (*j)[0].get<std::string>();
    out.ids = texts((*j)[1]);
    out.copies = texts((*j)[2]);
    return out;
  }
  if (!j->is_object()) return out;
  if (const Json& m = json_member(*j, "mark"); m.is_string()) out.mark = m.get<std::string>();
  out.ids = texts(json_member(*j, "ids"));
  out.copies = texts(json_member(*j, "copies"));
  return out;
}

std::string open_tools_to_text(const OpenTools& open) {
  Json j = Json::object();
  for (const auto& [id, tool] : open) {
    Json entry = Json::object();
    entry["name"] = tool.name;
    if (tool.question) {
      auto q = json_parse(*tool.question);
      if (q) entry["question"] = std::move(*q);
    }
    j[id] = std::move(entry);
  }
  return json_dump(j);
}

void session_title_offer(ParsedSessionLog& log, const std::optional<std::string>& candidate, uint8_t rank) {
  if (!candidate) return;
  std::string_view t = text_trim(*candidate);
  if (t.empty() || rank < log.title_rank) return;
  log.title = std::string(t);
  log.title_rank = rank;
}

void open_asks_drop(ParsedSessionLog& log) {
  for (auto it = log.open_tools.begin(); it != log.open_tools.end();)
    it = it->first.starts_with("ask:") ? log.open_tools.erase(it) : std::next(it);
}

void unknown_kind_count(ParsedSessionLog& log, const std::string& kind) { ++log.unknown_kinds[kind]; }

}  // namespace tv
