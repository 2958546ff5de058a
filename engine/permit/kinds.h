// Permission kinds and modes: the thirteen kinds a tool request can have, the four
// global modes and the kinds each lets through without asking, and the person's
// acceptance of a mode, kept in the settings "permit.mode", "permit.custom" and
// "permit.accepted".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/permit/shell/kind.h"

namespace tv {

class Db;
class Conn;

/// The person's permission mode.
enum class PermitMode : uint8_t { safe, medium, full, custom };

using PermitKinds = std::vector<PermitKind>;

/// The acceptance of a mode: the exact unasked kinds shown when the person agreed.
struct Accepted {
  PermitMode mode = PermitMode::safe;
  PermitKinds unasked;
  std::string at;  // RFC 3339, UTC, milliseconds, "Z"
  bool operator==(const Accepted&) const = default;
};

/// What callers act on: the chosen mode, the mode in force and its unasked kinds.
struct PermitState {
  PermitMode chosen = PermitMode::medium;
  PermitMode mode = PermitMode::safe;
  PermitKinds unasked;
  PermitKinds custom;
  bool waits_for_acceptance = false;
  bool operator==(const PermitState&) const = default;
};

std::string_view permit_mode_text(PermitMode mode);
std::string_view permit_kind_text(PermitKind kind);
/// The mode whose name equals the text exactly (case counts); none otherwise.
std::optional<PermitMode> permit_mode_parse(std::string_view text);
/// The kind whose name equals the text exactly; none otherwise.
std::optional<PermitKind> permit_kind_parse(std::string_view text);

/// The list sorted in the fixed order without duplicates.
PermitKinds permit_kinds_sorted(PermitKinds kinds);
/// The list with read_inside added when missing, sorted, without duplicates.
PermitKinds permit_kinds_with_read_inside(PermitKinds kinds);
/// A JSON array of kind names; none when the value is not an array or a name is unknown.
std::optional<PermitKinds> permit_kinds_from_json(const Json& value);
Json permit_kinds_to_json(const PermitKinds& kinds);

/// The unasked kinds of a mode; `custom` is read only for the custom mode.
PermitKinds permit_mode_allowed_kinds(PermitMode mode, const PermitKinds& custom);

/// The setting that keeps the custom mode's list.
inline constexpr std::string_view kPermitCustomKey = "permit.custom";

/// The custom list of "permit.custom"; the medium kinds when it is missing or unreadable.
PermitKinds permit_custom_load(Db& db);
/// The custom list read from a stored text (none: missing), with the same fallback.
PermitKinds permit_custom_from_text(const std::optional<std::string>& text);

/// The state of a chosen mode: in force when it is safe or accepted for exactly
/// `allowed`; otherwise safe, waiting for acceptance.
PermitState permit_state_build(PermitMode chosen, PermitKinds allowed, PermitKinds custom,
                               const std::optional<Accepted>& accepted);

/// The global state. Never fails: every read problem falls back to a default.
PermitState permit_mode_load(Db& db);

/// Stores a new global choice with its acceptance (stamped `at_ms`) and gives the new
/// state; fails with the database error of a settings write.
Result<PermitState> permit_mode_set(Db& db, PermitMode mode, const std::optional<PermitKinds>& custom,
                                    int64_t at_ms = now_ms());

/// The argument "custom" of a command's arguments: none when absent or null, else the
/// kinds; a value that is not an array of kind names is refused with a bad-request text.
Result<std::optional<PermitKinds>> permit_custom_from_json(const Json& arguments);

/// {"chosen", "mode", "unasked", "custom", "waits_for_acceptance"}
Json permit_state_to_json(const PermitState& state);

/// {"mode", "unasked", "at"}
Json accepted_to_json(const Accepted& accepted);
/// The record when all three keys are there and readable; none otherwise.
std::optional<Accepted> accepted_from_json(const Json& value);
/// Whether the acceptance is for exactly this mode and these unasked kinds.
bool accepted_matches(const std::optional<Accepted>& accepted, PermitMode mode, const PermitKinds& unasked);

/// Appends one row to the journal `app_events`; a failure is ignored (the journal never
/// stops a change). The caller holds the connection.
void permit_event_add(Conn& conn, std::string_view kind, const Json& body);

}  // namespace tv
