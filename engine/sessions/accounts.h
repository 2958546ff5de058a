// The accounts of the agent programs as the asks, the reader view and the session folders
// see them: each program's default account and its rows of `accounts`, and the label that
// names one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Db;

/// One account of a program.
struct ProviderAccount {
  int64_t id = 0;  // 0: the program's own home
  std::string name;
  std::optional<std::string> folder;
  int64_t projects = 0;  // projects that use it
};

/// The default account (id 0) first, then the program's rows in id order. Errors: "no
/// accounts for <name>" for a program other than claude, codex or grok; the database's.
Result<std::vector<ProviderAccount>> provider_accounts(Db& db, std::string_view program);
/// "Claude", "Codex" or "Grok"; with " · " and the account's name when the id is not 0 and
/// the account has a name. A failing list gives the program's name alone.
std::string provider_account_pick(Db& db, std::string_view program, int64_t account);

}  // namespace tv
