// The rule offered for requests like the one asked: which requests count as like it, the
// rule's text, and its JSON form in the questions put to the owner and in their answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

/// Which requests count as like the one asked, for a grant the owner may give.
enum class SimilarKind : uint8_t { command_prefix, folder_read, folder_edit, domain, tool, folder, other };

/// The kind's word ("command_prefix", "folder_read", ...).
std::string_view similar_kind_text(SimilarKind kind);
/// The kind of one of the seven words; none for any other text.
std::optional<SimilarKind> similar_kind_parse(std::string_view word);

struct Similar {
  SimilarKind kind = SimilarKind::other;
  std::string value;
  std::string tool;
  std::string content;
  bool may_allow = false;
  bool operator==(const Similar&) const = default;
};

/// {"kind","value","tool","content","may_allow"} in that order.
Json similar_to_json(const Similar& similar);

/// `tool` alone, or `tool(content)`.
std::string similar_rule_text(const Similar& similar);
/// An object with all five keys of the right types and a known kind (other keys ignored),
/// or an array of the five values in that order; none otherwise.
std::optional<Similar> similar_from_json(const Json& value);

}  // namespace tv
