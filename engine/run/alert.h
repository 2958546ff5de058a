// Raising an alert about a run: one row of the `alerts` table per key, inserted the first
// time and counted again (and opened again when it was closed) each later time. This is
// the least the runs need until the alerts area (watching, telling, closing) joins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Db;

struct AlertRaise {
  std::string key;
  std::string kind;
  std::string severity;  // "critical" or "warning"
  std::optional<int64_t> project;
  std::optional<std::string> session;  // a session key such as "claude:" and the session id
  Json body = Json::object();
  int64_t at_ms = 0;
};

/// Writes the alert under its key in one transaction: a new row (times 1, state "new"), or
/// the existing one counted again with the new body, severity and time, state "new", and
/// its start time reset when it was closed. True when the alert is newly open (new, or
/// closed before); the database's error.
Result<bool> alert_raise(Db& db, const AlertRaise& alert);

}  // namespace tv
