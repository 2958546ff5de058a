// Permission kinds and modes, the global choice and its acceptance.
#include "engine/permit/kinds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "engine/base/text.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, kPermitKindCount> kKindNames = {
    "read_inside",  "read_outside",   "edit_inside",    "edit_outside", "delete_inside",
    "delete_outside", "command_inside", "command_outside", "destructive", "web",
    "install",      "extension",      "other",
};

constexpr std::array<std::string_view, 4> kModeNames = {"safe", "medium", "full", "custom"};

constexpr std::string_view kModeKey = "permit.mode";
constexpr std::string_view kAcceptedKey = "permit.accepted";

PermitKinds medium_kinds() {
  return {PermitKind::read_inside, PermitKind::edit_inside, PermitKind::delete_inside,
          PermitKind::command_inside, PermitKind::web};
}

// A setting as text; a missing key and a failed read are alike to every reader here.
std::optional<std::string> setting_text(Db& db, std::string_view key) {
  auto v = settings_get(db, key);
  if (!v) return std::nullopt;
  return *v;
}

// The one JSON value of a text the system wrote itself; white space may follow it,
// nothing else.
std::optional<Json> parse_stored(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto j = json_parse(*text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

}  // namespace

std::string_view permit_mode_text(PermitMode mode) { return kModeNames[static_cast<size_t>(mode)]; }

std::string_view permit_kind_text(PermitKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::optional<PermitMode> permit_mode_parse(std::string_view text) {
  for (size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == text) return static_cast<PermitMode>(i);
  }
  return std::nullopt;
}

std::optional<PermitKind> permit_kind_parse(std::string_view text) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == text) return static_cast<PermitKind>(i);
  }
  return std::nullopt;
}

PermitKinds permit_kinds_sorted(PermitKinds kinds) {
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

PermitKinds permit_kinds_with_read_inside(PermitKinds kinds) {
  kinds.push_back(PermitKind::read_inside);
  return permit_kinds_sorted(std::move(kinds));
}

std::optional<PermitKinds> permit_kinds_from_json(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  PermitKinds out;
  for (const auto& e : value) {
    if (!e.is_string()) return std::nullopt;
    auto k = permit_kind_parse(e.get_ref<const std::string&>());
    if (!k) return std::nullopt;
    out.push_back(*k);
  }
  return out;
}

Json permit_kinds_to_json(const PermitKinds& kinds) {
  Json a = Json::array();
  for (auto k : kinds) a.push_back(permit_kind_text(k));
  return a;
}

PermitKinds permit_mode_allowed_kinds(PermitMode mode, const PermitKinds& custom) {
  switch (mode) {
    case PermitMode::safe:
      return {PermitKind::read_inside};
    case PermitMode::medium:
      return medium_kinds();
    case PermitMode::full: {
      PermitKinds all;
      for (int i = 0; i < kPermitKindCount; ++i) all.push_back(static_cast<PermitKind>(i));
      return all;
    }
    case PermitMode::custom:
      return permit_kinds_with_read_inside(custom);
  }
  return {PermitKind::read_inside};
}

PermitKinds permit_custom_from_text(const std::optional<std::string>& text) {
  auto j = parse_stored(text);
  std::optional<PermitKinds> kinds;
  if (j) kinds = permit_kinds_from_json(*j);
  return permit_kinds_with_read_inside(kinds ? std::move(*kinds) : medium_kinds());
}

PermitKinds permit_custom_load(Db& db) { return permit_custom_from_text(setting_text(db, kPermitCustomKey)); }

PermitState permit_state_build(PermitMode chosen, PermitKinds allowed, PermitKinds custom,
                               const std::optional<Accepted>& accepted) {
  PermitState s;
  s.chosen = chosen;
  s.custom = std::move(custom);
  if (chosen == PermitMode::safe || accepted_matches(accepted, chosen, allowed)) {
    s.mode = chosen;
    s.unasked = std::move(allowed);
    s.waits_for_acceptance = false;
  } else {
    s.mode = PermitMode::safe;
    s.unasked = {PermitKind::read_inside};
    s.waits_for_acceptance = true;
  }
  return s;
}

PermitState permit_mode_load(Db& db) {
  PermitMode chosen = PermitMode::medium;
  if (auto t = setting_text(db, kModeKey)) chosen = permit_mode_parse(*t).value_or(PermitMode::medium);
  PermitKinds custom = permit_custom_load(db);
  PermitKinds allowed = permit_mode_allowed_kinds(chosen, custom);
  std::optional<Accepted> accepted;
  if (chosen != PermitMode::safe) {
    if (auto j = parse_stored(setting_text(db, kAcceptedKey))) accepted = accepted_from_json(*j);
  }
  return permit_state_build(chosen, std::move(allowed), std::move(custom), accepted);
}

Result<PermitState> permit_mode_set(Db& db, PermitMode mode, const std::optional<PermitKinds>& custom,
                                    int64_t at_ms) {
  if (mode == PermitMode::custom && custom) {
    if (auto r = settings_set(db, kPermitCustomKey, json_dump(permit_kinds_to_json(permit_kinds_sorted(*custom))));
        !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = settings_set(db, kModeKey, permit_mode_text(mode)); !r) return std::unexpected(r.error());
  Accepted acc{mode, permit_mode_allowed_kinds(mode, permit_custom_load(db)), utc_text_from_ms(at_ms)};
  Json body = accepted_to_json(acc);
  if (auto r = settings_set(db, kAcceptedKey, json_dump(body)); !r) return std::unexpected(r.error());
  {
    auto conn = db.lock();
    permit_event_add(*conn, "permit_mode", body);
  }
  return permit_mode_load(db);
}

Result<std::optional<PermitKinds>> permit_custom_from_json(const Json& arguments) {
  if (!arguments.is_object()) return std::optional<PermitKinds>();
  auto it = arguments.find("custom");
  if (it == arguments.end() || it->is_null()) return std::optional<PermitKinds>();
  const std::string lead = "`custom` of the request could not be read: ";
  if (!it->is_array()) return fail(lead, "expected an array of permission kinds, found ", it->type_name());
  PermitKinds kinds;
  size_t i = 0;
  for (const auto& e : *it) {
    if (!e.is_string()) {
      return fail(lead, "element ", std::to_string(i), " is ", e.type_name(), ", not a permission kind");
    }
    auto k = permit_kind_parse(e.get_ref<const std::string&>());
    if (!k) return fail(lead, "\"", e.get_ref<const std::string&>(), "\" is no permission kind");
    kinds.push_back(*k);
    ++i;
  }
  return std::optional<PermitKinds>(std::move(kinds));
}

Json permit_state_to_json(const PermitState& state) {
  Json j = Json::object();
  j["chosen"] = permit_mode_text(state.chosen);
  j["mode"] = permit_mode_text(state.mode);
  j["unasked"] = permit_kinds_to_json(state.unasked);
  j["custom"] = permit_kinds_to_json(state.custom);
  j["waits_for_acceptance"] = state.waits_for_acceptance;
  return j;
}

Json accepted_to_json(const Accepted& accepted) {
  Json j = Json::object();
  j["mode"] = permit_mode_text(accepted.mode);
  j["unasked"] = permit_kinds_to_json(accepted.unasked);
  j["at"] = accepted.at;
  return j;
}

std::optional<Accepted> accepted_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto m = value.find("mode");
  auto u = value.find("unasked");
  auto a = value.find("at");
  if (m == value.end() || u == value.end() || a == value.end()) return std::nullopt;
  if (!m->is_string() || !a->is_string()) return std::nullopt;
  auto mode = permit_mode_parse(m->get_ref<const std::string&>());
  auto kinds = permit_kinds_from_json(*u);
  if (!mode || !kinds) return std::nullopt;
  return Accepted{*mode, std::move(*kinds), a->get<std::string>()};
}

bool accepted_matches(const std::optional<Accepted>& accepted, PermitMode mode, const PermitKinds& unasked) {
  return accepted && accepted->mode == mode && accepted->unasked == unasked;
}

void permit_event_add(Conn& conn, std::string_view kind, const Json& body) { app_event_add(conn, kind, body); }

}  // namespace tv
