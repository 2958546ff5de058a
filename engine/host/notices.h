// The event "notice" that tells a studio a session needs the person, and the reading of the
// notices other computers' engines push. One form both ways, keys in this order: session_id,
// kind, again, title, lines, quiet.
#pragma once

#include <optional>
#include <string_view>

#include "engine/base/json.h"
#include "engine/core/event_sink.h"
#include "engine/host/threads.h"

namespace tv {

/// True for the twelve kind names ("question", "permission", "finished", "failed", "limit",
/// "usage", "cache", "chat", "sale", "store", "reply", "ready").
bool notice_kind_known(std::string_view kind);
/// The notice's JSON form.
Json notice_json(const Notice& notice);
/// Sends the event "notice" with the notice's JSON form through the sink.
void notice_event_emit(const EventSink& sink, const Notice& notice);
/// A pushed notice: keys in any order, others ignored; all six present with their types and
/// a known kind, or none.
std::optional<Notice> notice_read(const Json& said);

}  // namespace tv
