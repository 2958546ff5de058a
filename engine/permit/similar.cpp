// The rule offered for requests like the one asked; see similar.h.
#include "engine/permit/similar.h"

#include <array>

#include <nlohmann/json.hpp>

namespace tv {

namespace {

constexpr std::array<std::string_view, 7> kSimilarWords = {"command_prefix", "folder_read", "folder_edit", "domain",
                                                           "tool",           "folder",      "other"};

}  // namespace

std::string_view similar_kind_text(SimilarKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kSimilarWords.size() ? kSimilarWords[i] : std::string_view("other");
}

std::optional<SimilarKind> similar_kind_parse(std::string_view word) {
  for (size_t i = 0; i < kSimilarWords.size(); ++i) {
    if (kSimilarWords[i] == word) return static_cast<SimilarKind>(i);
  }
  return std::nullopt;
}

Json similar_to_json(const Similar& similar) {
  Json out = Json::object();
  out["kind"] = std::string(similar_kind_text(similar.kind));
  out["value"] = similar.value;
  out["tool"] = similar.tool;
  out["content"] = similar.content;
  out["may_allow"] = similar.may_allow;
  return out;
}

std::string similar_rule_text(const Similar& s) { return s.content.empty() ? s.tool : s.tool + "(" + s.content + ")"; }

std::optional<Similar> similar_from_json(const Json& j) {
  std::array<const Json*, 5> v{};
  if (j.is_object()) {
    size_t i = 0;
    for (std::string_view key : {"kind", "value", "tool", "content", "may_allow"}) {
      auto it = j.find(key);
      if (it == j.end()) return std::nullopt;
      v[i++] = &*it;
    }
  } else if (j.is_array() && j.size() == 5) {
    for (size_t i = 0; i < 5; ++i) v[i] = &j[i];
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!v[i]->is_string()) return std::nullopt;
  }
  if (!v[4]->is_boolean()) return std::nullopt;
  const std::optional<SimilarKind> kind = similar_kind_parse(v[0]->get<std::string>());
  if (!kind) return std::nullopt;
  return Similar{*kind, v[1]->get<std::string>(),
                 v[2]->get<std::string>(), v[3]->get<std::string>(), v[4]->get<bool>()};
}

}  // namespace tv
