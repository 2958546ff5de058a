// Settings store, this computer's identity, the studio language and wait records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Db;
class Conn;

/// Which agent program does a job, and with which of its accounts.
struct Choice {
  std::string kind;  // "claude", "codex" or "grok"
  int64_t account = 0;
  bool operator==(const Choice&) const = default;
};

/// Why a background job that needs an agent waits or failed.
struct Wait {
  std::string code;
  std::string reason;
  std::optional<Choice> choice;
  std::string label;
  int64_t at_ms = 0;
};

/// Adds one row to the journal of the program's own happenings (`app_events`); its
/// failure is dropped, for there is nowhere left to tell it. The first runs under the
/// caller's hold of the lock.
void app_event_add(Conn& conn, std::string_view kind, const Json& body);
void app_event_add(Db& db, std::string_view kind, const Json& body);
/// The same under the caller's hold of the lock, with the database's error, for a caller
/// that has somewhere else to tell it.
Result<void> app_event_write(Conn& conn, std::string_view kind, const Json& body);

/// The value of a key; absent when no row; the database's error otherwise.
Result<std::optional<std::string>> settings_get(Db& db, std::string_view key);
/// Inserts or overwrites the key's value.
Result<void> settings_set(Db& db, std::string_view key, std::string_view value);
/// The first key's value when not blank, else the second's as stored, else "". Never fails.
std::string settings_get_or(Db& db, std::string_view first_key, std::string_view second_key);

/// This computer's id: 16 hex digits made once per data folder. Two processes making it
/// at the same moment both get the one stored first.
Result<std::string> device_id_get(Db& db);
/// The person's name for this computer, else the system's name. Never empty.
std::string device_name_get(Db& db);
/// COMPUTERNAME, HOSTNAME, the kernel's host name, else "computer" (trimmed, never empty).
std::string computer_name_from_env();
/// "ja" or "en".
std::string studio_lang(Db& db);

/// A wait record stamped with the current time.
Wait problem_new(std::string_view code, std::string reason, const std::optional<Choice>& choice,
                 std::string_view label);
std::optional<Wait> wait_read(Db& db, std::string_view task, std::string_view computer, int64_t project_id);
/// Stores the record; true unless the stored one had the same code, reason and choice.
bool wait_write(Db& db, std::string_view task, std::string_view computer, int64_t project_id,
                const Wait& wait);
/// Empties the record; true when there was one.
bool wait_clear(Db& db, std::string_view task, std::string_view computer, int64_t project_id);
/// null, or {"kind":…,"account":…}
Json choice_in_wait_to_json(const std::optional<Choice>& choice);
/// {"code":…,"reason":…,"choice":null|{"kind":…,"account":…},"label":…,"at_ms":…}
std::string wait_to_json(const Wait& wait);

}  // namespace tv
