// The helper verbs besides `open`: `tell` sends words to one of the caller's helpers
// (waking its session when it no longer runs), `list` shows the caller's helpers and how
// they stand, `result` shows a helper's last answer again as it was delivered.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tv {

struct EngineContext;
struct HelperContext;
struct HelperAsk;

/// The prompt that carries the parent's words to its helper.
std::string helper_message_text(std::string_view title, std::string_view words);

/// "a moment ago", "{minutes} min ago" or "{hours} h ago" for a time `ms` before `now`.
std::string helper_age_text(int64_t ms, int64_t now);

std::expected<std::string, std::string> helper_tell(EngineContext& ctx, const HelperAsk& ask,
                                                    const HelperContext& caller);
std::expected<std::string, std::string> helper_list(EngineContext& ctx, const HelperContext& caller, int64_t now);
std::expected<std::string, std::string> helper_result(EngineContext& ctx, const HelperAsk& ask,
                                                      const HelperContext& caller);

}  // namespace tv
