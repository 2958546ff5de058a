// Settings store, this computer's identity, the studio language and wait records.
#include "engine/store/settings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/json.h"
#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/store/db.h"

namespace tv {

Result<void> app_event_write(Conn& conn, std::string_view kind, const Json& body) {
  auto added = conn.run("INSERT INTO app_events(ts, kind, body) VALUES(?1, ?2, ?3)", now_utc_text(), kind, json_dump(body));
  if (!added) return std::unexpected(added.error());
  return {};
}

void app_event_add(Conn& conn, std::string_view kind, const Json& body) { (void)app_event_write(conn, kind, body); }

void app_event_add(Db& db, std::string_view kind, const Json& body) {
  auto conn = db.lock();
  app_event_add(*conn, kind, body);
}

Result<std::optional<std::string>> settings_get(Db& db, std::string_view key) {
  auto c = db.lock();
  return c->one("SELECT value FROM settings WHERE key=?1", first_text, key);
}

Result<void> settings_set(Db& db, std::string_view key, std::string_view value) {
  auto c = db.lock();
  auto r = c->run(
      "INSERT INTO settings(key,value) VALUES(?1,?2) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, value);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string settings_get_or(Db& db, std::string_view first_key, std::string_view second_key) {
  if (auto first = settings_get(db, first_key); first && *first && !text_trim(**first).empty()) {
    return std::move(**first);
  }
  if (auto second = settings_get(db, second_key); second && *second) return std::move(**second);
  return {};
}

Result<std::string> device_id_get(Db& db) {
  auto stored = settings_get(db, "device.id");
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);

  std::string fresh = random_hex(8);
  // Insert only when still absent: when two processes of one data folder make an id at
  // the same moment, the first stored wins and both read that one back, so they can never
  // hand out different ids.
  {
    auto c = db.lock();
    auto r = c->run("INSERT INTO settings(key,value) VALUES('device.id',?1) ON CONFLICT(key) DO NOTHING",
                    fresh);
    if (!r) return std::unexpected(r.error());
  }
  auto now = settings_get(db, "device.id");
  if (!now) return std::unexpected(now.error());
  return *now ? std::move(**now) : fresh;
}

std::string computer_name_from_env() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* v = std::getenv(var)) {
      std::string name = utf8_lossy(v);
      if (auto t = text_trim(name); !t.empty()) return std::string(t);
    }
  }
  // The kernel's host name, asked directly rather than through the `hostname` program.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string name = utf8_lossy(buf);
    if (auto t = text_trim(name); !t.empty()) return std::string(t);
  }
  return "computer";
}

std::string device_name_get(Db& db) {
  if (auto v = settings_get(db, "device.name"); v && *v) {
    if (auto t = text_trim(**v); !t.empty()) return std::string(t);
  }
  return computer_name_from_env();
}

std::string studio_lang(Db& db) {
  std::string v = settings_get_or(db, "lang", "studio.lang");
  return text_trim(v) == "ja" ? "ja" : "en";
}

// ---- Wait records ----

namespace {

std::string wait_key(std::string_view task, std::string_view computer, int64_t project_id) {
  return fmt::format("mail.reader.wait:{}:{}:{}", task, computer, project_id);
}

bool known_kind(const std::string& kind) { return kind == "claude" || kind == "codex" || kind == "grok"; }

std::optional<int64_t> as_int64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return std::nullopt;
}

// A stored text that is not a complete record reads as no record at all.
std::optional<Wait> wait_from_json(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto j = json_parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  const Json& o = *j;
  auto text_field = [&](const char* k) -> const Json* {
    auto it = o.find(k);
    return (it != o.end() && it->is_string()) ? &*it : nullptr;
  };
  const Json* code = text_field("code");
  const Json* reason = text_field("reason");
  const Json* label = text_field("label");
  auto at = o.find("at_ms");
  auto choice = o.find("choice");
  if (!code || !reason || !label || at == o.end() || choice == o.end()) return std::nullopt;
  auto at_ms = as_int64(*at);
  if (!at_ms) return std::nullopt;

  Wait w;
  w.code = code->get<std::string>();
  w.reason = reason->get<std::string>();
  w.label = label->get<std::string>();
  w.at_ms = *at_ms;
  if (!choice->is_null()) {
    if (!choice->is_object()) return std::nullopt;
    auto kind = choice->find("kind");
    auto account = choice->find("account");
    if (kind == choice->end() || !kind->is_string() || account == choice->end()) return std::nullopt;
    auto acc = as_int64(*account);
    if (!acc || !known_kind(kind->get<std::string>())) return std::nullopt;
    w.choice = Choice{kind->get<std::string>(), *acc};
  }
  return w;
}

}  // namespace

Json choice_in_wait_to_json(const std::optional<Choice>& choice) {
  if (!choice) return nullptr;
  Json c = Json::object();
  c["kind"] = choice->kind;
  c["account"] = choice->account;
  return c;
}

std::string wait_to_json(const Wait& wait) {
  Json j = Json::object();
  j["code"] = wait.code;
  j["reason"] = wait.reason;
  j["choice"] = choice_in_wait_to_json(wait.choice);
  j["label"] = wait.label;
  j["at_ms"] = wait.at_ms;
  return json_dump(j);
}

Wait problem_new(std::string_view code, std::string reason, const std::optional<Choice>& choice,
                 std::string_view label) {
  Wait w;
  w.code = std::string(code);
  w.reason = std::move(reason);
  w.choice = choice;
  w.label = std::string(label);
  w.at_ms = now_ms();
  return w;
}

std::optional<Wait> wait_read(Db& db, std::string_view task, std::string_view computer, int64_t project_id) {
  auto v = settings_get(db, wait_key(task, computer, project_id));
  if (!v || !*v) return std::nullopt;
  return wait_from_json(**v);
}

bool wait_write(Db& db, std::string_view task, std::string_view computer, int64_t project_id,
                const Wait& wait) {
  auto old = wait_read(db, task, computer, project_id);
  std::string text;
  try {
    text = wait_to_json(wait);
  } catch (...) {
    text.clear();
  }
  (void)settings_set(db, wait_key(task, computer, project_id), text);
  bool same = old && old->code == wait.code && old->reason == wait.reason && old->choice == wait.choice;
  return !same;
}

bool wait_clear(Db& db, std::string_view task, std::string_view computer, int64_t project_id) {
  if (!wait_read(db, task, computer, project_id)) return false;
  (void)settings_set(db, wait_key(task, computer, project_id), "");
  return true;
}

}  // namespace tv
