// Project permission choices, kept whole in the setting "permit.projects".
#include "engine/permit/choices.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

constexpr std::string_view kProjectsKey = "permit.projects";

// Every change rewrites the whole map, so changes of this process wait for each other
// here; the transaction keeps other processes out between the read and the write.
std::mutex& projects_change_mutex() {
  static std::mutex m;
  return m;
}

// Settings access on a connection the caller holds, so that a read and the following
// write can share one transaction.
Result<std::optional<std::string>> setting_read(Conn& conn, std::string_view key) {
  return conn.one("SELECT value FROM settings WHERE key = ?1", first_text, key);
}

Result<void> setting_write(Conn& conn, std::string_view key, std::string_view value) {
  auto r = conn.run(
      "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
  if (!r) return std::unexpected(r.error());
  return {};
}

// An acceptance inside a stored choice. An unknown name spoils the whole map (false);
// a record that lacks a key, or is null, reads as none.
bool read_acceptance(const Json& value, std::optional<Accepted>& out) {
  out.reset();
  if (value.is_null() || !value.is_object()) return true;
  auto m = value.find("mode");
  if (m != value.end() && m->is_string() && !permit_mode_parse(m->get_ref<const std::string&>())) return false;
  auto u = value.find("unasked");
  if (u != value.end() && u->is_array() && !permit_kinds_from_json(*u)) return false;
  out = accepted_from_json(value);
  return true;
}

std::optional<ProjectChoice> read_choice(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto m = value.find("mode");
  if (m == value.end() || !m->is_string()) return std::nullopt;
  auto mode = permit_mode_parse(m->get_ref<const std::string&>());
  if (!mode) return std::nullopt;
  ProjectChoice c;
  c.mode = *mode;
  if (auto cu = value.find("custom"); cu != value.end() && !cu->is_null()) {
    auto kinds = permit_kinds_from_json(*cu);
    if (!kinds) return std::nullopt;
    c.custom = std::move(*kinds);
  }
  if (auto a = value.find("accepted"); a != value.end()) {
    if (!read_acceptance(*a, c.accepted)) return std::nullopt;
  }
  return c;
}

Json choice_to_json(const ProjectChoice& c) {
  Json j = Json::object();
  j["mode"] = permit_mode_text(c.mode);
  j["custom"] = permit_kinds_to_json(c.custom);
  j["accepted"] = c.accepted ? accepted_to_json(*c.accepted) : Json(nullptr);
  return j;
}

}  // namespace

PermitKinds permit_project_allowed_kinds(PermitMode mode, const PermitKinds& custom) {
  PermitKinds kinds = permit_mode_allowed_kinds(mode, custom);
  if (mode == PermitMode::full) {
    std::erase_if(kinds, [](PermitKind k) {
      return k == PermitKind::delete_outside || k == PermitKind::destructive || k == PermitKind::install;
    });
  }
  return kinds;
}

std::optional<ProjectChoices> permit_projects_parse(std::string_view text) {
  // The lenient reader lets a key that occurs twice take its later value.
  auto j = json_parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  ProjectChoices out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    auto c = read_choice(it.value());
    if (!c) return std::nullopt;
    out[it.key()] = std::move(*c);
  }
  return out;
}

std::string permit_projects_text(const ProjectChoices& choices) {
  Json j = Json::object();
  for (const auto& [key, c] : choices) j[key] = choice_to_json(c);
  return json_dump(j);
}

ProjectChoices permit_projects_load(Db& db) {
  auto v = settings_get(db, kProjectsKey);
  if (!v || !*v) return {};
  return permit_projects_parse(**v).value_or(ProjectChoices{});
}

std::optional<PermitState> permit_project_mode_get(Db& db, std::string_view folder) {
  ProjectChoices map = permit_projects_load(db);
  auto it = map.find(path_key(folder));
  if (it == map.end()) return std::nullopt;
  const ProjectChoice& c = it->second;
  PermitKinds custom = permit_kinds_with_read_inside(c.custom);
  PermitKinds allowed = permit_project_allowed_kinds(c.mode, custom);
  return permit_state_build(c.mode, std::move(allowed), std::move(custom), c.accepted);
}

Result<std::optional<PermitState>> permit_project_mode(Db& db, std::string_view folder,
                                                       std::optional<PermitMode> mode,
                                                       const std::optional<PermitKinds>& custom,
                                                       int64_t at_ms) {
  std::lock_guard serial(projects_change_mutex());
  const std::string key = path_key(folder);
  {
    auto conn = db.lock();
    auto r = conn->transaction([&](Conn& c) -> Result<void> {
      auto stored = setting_read(c, kProjectsKey);
      if (!stored) return std::unexpected(stored.error());
      ProjectChoices map;
      if (*stored) {
        auto parsed = permit_projects_parse(**stored);
        // Writing back what could be read would drop the other projects' choices.
        if (!parsed) {
          return fail("the stored permission choices of the projects cannot be read; nothing was changed");
        }
        map = std::move(*parsed);
      }
      auto entry = map.find(key);
      if (!mode) {
        if (entry != map.end()) map.erase(entry);
        Json body = Json::object();
        body["project"] = key;
        body["mode"] = nullptr;
        permit_event_add(c, "permit_project_mode", body);
      } else {
        PermitKinds list;
        if (*mode == PermitMode::custom) {
          if (custom) {
            list = *custom;
          } else if (entry != map.end()) {
            list = entry->second.custom;
          } else {
            auto global = setting_read(c, kPermitCustomKey);
            list = permit_custom_from_text(global ? *global : std::nullopt);
          }
          list = permit_kinds_with_read_inside(std::move(list));
        } else if (entry != map.end()) {
          list = entry->second.custom;
        }
        list = permit_kinds_sorted(std::move(list));
        Accepted acc{*mode, permit_project_allowed_kinds(*mode, list), utc_text_from_ms(at_ms)};
        Json body = Json::object();
        body["project"] = key;
        body["accepted"] = accepted_to_json(acc);
        permit_event_add(c, "permit_project_mode", body);
        map[key] = ProjectChoice{*mode, std::move(list), std::move(acc)};
      }
      return setting_write(c, kProjectsKey, permit_projects_text(map));
    });
    if (!r) return std::unexpected(r.error());
  }
  return permit_project_mode_get(db, folder);
}

}  // namespace tv
