// Paired peers and phone push registrations: the reader of `paired` (every computer and
// phone paired with this studio, known by its 32-byte key written as 64 hex digits) and
// `push_register`, by which a paired phone registers or withdraws where and how its
// notices are delivered. The key that seals a phone's notices is kept in the credential
// vault; the `secret` column of `phone_push` holds only the vault's name for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Db;

/// One row of `paired`.
struct PairedEntry {
  std::string key;  // 64 lower-case hex digits
  std::string computer_id;
  std::string name;
  int64_t added_ms = 0;
  std::optional<int64_t> last_seen_ms;
  bool operator==(const PairedEntry&) const = default;
};

/// Every paired peer, oldest first; the first row that cannot be read ends the read.
Result<std::vector<PairedEntry>> paired_rows_read(Db& db);
/// The first entry with this key text, or none.
std::optional<PairedEntry> paired_entry_by_key(const std::vector<PairedEntry>& entries, std::string_view key);
/// Whether `paired` has a row with this key text; a database error counts as not found.
bool paired_key_known(Db& db, std::string_view key);
/// Removes the peer's row (its push registration goes with it) and the vault entry of its
/// notice key. True when a row was removed; a database error otherwise.
Result<bool> paired_forget_row(Db& db, std::string_view key);

/// The vault name under which a phone's notice key is kept.
std::string phone_push_vault_target(std::string_view phone_key);

/// Registers (or, with an empty `token`, withdraws) the phone's push addresses, notice
/// key and notice switches. Answers {"on": true|false}; a refused registration is an
/// error whose text says which argument was wrong, and changes nothing.
Result<Json> phone_push_register(Db& db, std::string_view phone_key, const Json& args, int64_t now_ms);

/// The phone's notice key as 64 lower-case hex digits, read from the vault; absent when
/// the phone has no registration.
Result<std::optional<std::string>> phone_push_secret(Db& db, std::string_view phone_key);

}  // namespace tv
