// Helper requests: the choice of verb, and the whole of `open`: the person's settings, the
// limits, the permission to run the command, the start of the helper run with its brief,
// the records written and the answer for the agent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

struct EngineContext;
struct HelperContext;
struct ReplyLanguage;

/// The fields of a helper request as the engine host passes it on.
struct HelperAsk {
  std::string verb;
  int64_t helper = 0;
  std::string file;
  std::string text;
  std::string sha;
};

/// Reads the request's `verb`, `helper`, `file`, `text` and `sha`; missing or mistyped
/// members read as empty (0 for `helper`).
HelperAsk helper_ask_read(const Json& request);

/// Answers one helper request of the caller: an answer text, or a refusal text.
std::expected<std::string, std::string> helper_request_handle(EngineContext& ctx, const Json& request,
                                                              const HelperContext& caller);

/// `open`.
std::expected<std::string, std::string> helper_open(EngineContext& ctx, const HelperAsk& ask,
                                                    const HelperContext& caller);

/// The first prompt of a helper session.
std::string helper_brief_text(std::string_view title, std::string_view brief, std::string_view origin,
                              const std::optional<ReplyLanguage>& language);

/// The words of the text joined by single spaces, cut to 60 characters and "..." beyond.
std::string text_head(std::string_view text);

/// The program, then the model and the effort that are not empty, joined by ", ".
std::string helper_parts_text(std::string_view provider, std::string_view model, std::string_view effort);

/// "s" unless the count is 1.
std::string_view plural_s(uint64_t count);

}  // namespace tv
