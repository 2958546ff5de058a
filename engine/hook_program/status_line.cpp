// The status line's text and the rule that decides when figures are passed on.
#include "engine/hook_program/status_line.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tv {

namespace {

// A number rounded half away from zero into the signed 64-bit range.
int64_t percent_rounded(double value) {
  double r = std::round(value);
  if (std::isnan(r)) return 0;
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int64_t whole_or_zero(const Json& v) {
  if (!v.is_number_integer()) return 0;
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return 0;
  return v.get<int64_t>();
}

}  // namespace

std::string status_line_text(const Json& rate_limits) {
  static constexpr std::pair<std::string_view, std::string_view> kFigures[] = {{"five_hour", "5h"},
                                                                                {"seven_day", "7d"}};
  std::string text;
  for (const auto& [key, label] : kFigures) {
    const Json& used = json_member(json_member(rate_limits, key), "used_percentage");
    if (!used.is_number()) continue;
    if (!text.empty()) text += " \u00B7 ";
    text += std::string(label) + " " + std::to_string(percent_rounded(used.get<double>())) + "%";
  }
  return text;
}

bool status_line_due(const std::optional<std::string>& last_file, const std::string& said, int64_t now_ms) {
  if (!last_file) return true;
  auto last = json_parse(*last_file);
  if (!last || !last->is_object()) return true;
  const Json& was = json_member(*last, "said");
  if (!was.is_string() || was.get_ref<const std::string&>() != said) return true;
  // Wrapping arithmetic: a stored time far in the future must not overflow.
  const int64_t since = static_cast<int64_t>(static_cast<uint64_t>(now_ms) -
                                             static_cast<uint64_t>(whole_or_zero(json_member(*last, "at_ms"))));
  return since >= kStatusRepeatMs;
}

Json status_line_reduced(const Json& input) {
  Json reduced = Json::object();
  reduced["rate_limits"] = json_member(input, "rate_limits");
  const Json& id = json_member(json_member(input, "model"), "id");
  reduced["model"] = id.is_null() ? Json(nullptr) : id;
  return reduced;
}

}  // namespace tv
