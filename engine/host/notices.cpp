#include "engine/host/notices.h"

#include <array>

#include <nlohmann/json.hpp>

namespace tv {

namespace {

constexpr std::array<std::string_view, 12> kNoticeKinds{"question", "permission", "finished", "failed",
                                                        "limit",    "usage",      "cache",    "chat",
                                                        "sale",     "store",      "reply",    "ready"};

}  // namespace

bool notice_kind_known(std::string_view kind) {
  for (const auto k : kNoticeKinds)
    if (k == kind) return true;
  return false;
}

Json notice_json(const Notice& notice) {
  Json out = Json::object();
  out["session_id"] = notice.session_id;
  out["kind"] = notice.kind;
  out["again"] = notice.again;
  out["title"] = notice.title;
  out["lines"] = notice.lines;
  out["quiet"] = notice.quiet;
  return out;
}

void notice_event_emit(const EventSink& sink, const Notice& notice) {
  if (sink) sink("notice", notice_json(notice));
}

std::optional<Notice> notice_read(const Json& said) {
  if (!said.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> const Json* {
    auto it = said.find(key);
    return it != said.end() && it->is_string() ? &*it : nullptr;
  };
  const auto flag = [&](const char* key) -> const Json* {
    auto it = said.find(key);
    return it != said.end() && it->is_boolean() ? &*it : nullptr;
  };
  const Json* session = text("session_id");
  const Json* kind = text("kind");
  const Json* title = text("title");
  const Json* again = flag("again");
  const Json* quiet = flag("quiet");
  auto lines = said.find("lines");
  if (!session || !kind || !title || !again || !quiet || lines == said.end() || !lines->is_array()) return std::nullopt;
  Notice notice;
  notice.session_id = session->get<std::string>();
  notice.kind = kind->get<std::string>();
  if (!notice_kind_known(notice.kind)) return std::nullopt;
  notice.title = title->get<std::string>();
  notice.again = again->get<bool>();
  notice.quiet = quiet->get<bool>();
  for (const auto& line : *lines) {
    if (!line.is_string()) return std::nullopt;
    notice.lines.push_back(line.get<std::string>());
  }
  return notice;
}

}  // namespace tv
