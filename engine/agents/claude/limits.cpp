#include "engine/agents/claude/limits.h"

#include <nlohmann/json.hpp>

#include "engine/agents/claude/stream.h"

namespace tv {

std::optional<LimitKind> run_limits_assistant(RunSpend& spend, const ClaudeMessage& message, int64_t now_ms) {
  const auto* said = message.as<ClaudeMessage::Said>();
  if (!said || !spend.watched()) return std::nullopt;
  const Json& raw = message.raw.get();
  const Json* inner = nullptr;
  if (raw.is_object()) {
    auto it = raw.find("message");
    if (it != raw.end() && it->is_object()) inner = &*it;
  }
  auto member_text = [&](const char* name) -> std::string {
    if (!inner) return {};
    auto it = inner->find(name);
    return it != inner->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The program's own notes (usage-limit texts and the like) made no model call.
  if (member_text("model") == "<synthetic>") return std::nullopt;
  static const Json kNoUsage = Json::object();
  const Json* usage = &kNoUsage;
  if (inner) {
    auto it = inner->find("usage");
    if (it != inner->end()) usage = &*it;
  }
  const bool first = run_limits_count_message(spend, member_text("id"), *usage);
  if (auto kind = first ? run_limit_model_call(spend, now_ms) : run_limit_check(spend, now_ms)) return kind;
  for (const ToolUse& use : said->tool_uses) {
    if (auto kind = run_limit_tool_call(spend, use.id, run_limit_tool_key(use.name, use.input.get()), now_ms))
      return kind;
  }
  return std::nullopt;
}

}  // namespace tv
