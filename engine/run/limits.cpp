// Reading the stop limits of a run.
#include "engine/run/limits.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <string>
#include <variant>

namespace tv {

namespace {

// One field of the array form: its name and where it goes.
using FieldRef = std::variant<uint64_t RunLimits::*, uint32_t RunLimits::*>;
struct Field {
  const char* name;
  FieldRef ref;
};
constexpr std::array<Field, 7> kFields = {{
    {"tool_calls", &RunLimits::tool_calls},
    {"model_calls", &RunLimits::model_calls},
    {"millis", &RunLimits::millis},
    {"money_micro", &RunLimits::money_micro},
    {"tokens", &RunLimits::tokens},
    {"failures_in_a_row", &RunLimits::failures_in_a_row},
    {"retries_of_a_tool", &RunLimits::retries_of_a_tool},
}};

// A non-negative JSON integer; absent for anything else (null, negative, fraction, text).
std::optional<uint64_t> count_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

Result<void> field_read(RunLimits& limits, const Field& field, const Json& v) {
  auto n = count_of(v);
  if (!n) return fail("the limit `", field.name, "` is not a count");
  return std::visit(
      [&](auto member) -> Result<void> {
        using T = std::remove_reference_t<decltype(limits.*member)>;
        if (*n > std::numeric_limits<T>::max()) return fail("the limit `", field.name, "` is too large");
        limits.*member = static_cast<T>(*n);
        return {};
      },
      field.ref);
}

}  // namespace

Result<std::optional<RunLimits>> run_limits_parse(const Json& value) {
  if (value.is_null()) return std::optional<RunLimits>();
  RunLimits limits;
  if (value.is_object()) {
    for (const Field& field : kFields) {
      auto it = value.find(field.name);
      if (it == value.end()) continue;
      if (auto r = field_read(limits, field, *it); !r) return std::unexpected(r.error());
    }
    return limits;
  }
  if (value.is_array()) {
    if (value.size() > kFields.size())
      return fail("the limits of a run have ", std::to_string(kFields.size()), " members, not ",
                  std::to_string(value.size()));
    for (size_t i = 0; i < value.size(); ++i)
      if (auto r = field_read(limits, kFields[i], value[i]); !r) return std::unexpected(r.error());
    return limits;
  }
  return fail("the limits of a run are null, an object or an array");
}

Json run_limits_to_json(const RunLimits& limits) {
  Json o = Json::object();
  for (const Field& field : kFields)
    std::visit([&](auto member) { o[field.name] = limits.*member; }, field.ref);
  return o;
}

}  // namespace tv
