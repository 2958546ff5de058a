// Accounts of the agent programs.
#include "engine/sessions/accounts.h"

#include "engine/store/db.h"

namespace tv {

namespace {

std::string_view accounts_program_title(std::string_view program) {
  if (program == "codex") return "Codex";
  if (program == "grok") return "Grok";
  return "Claude";
}

}  // namespace

Result<std::vector<ProviderAccount>> provider_accounts(Db& db, std::string_view program) {
  if (program != "claude" && program != "codex" && program != "grok") return fail("no accounts for ", program);
  // The column name comes from this fixed choice, never from the caller's text.
  const std::string_view column =
      program == "codex" ? "codex_account" : program == "grok" ? "grok_account" : "account_id";
  std::vector<ProviderAccount> out;
  auto conn = db.lock();
  auto count_of = [&](int64_t id) -> Result<int64_t> {
    auto count = conn->one(fmt::format("SELECT count(*) FROM projects WHERE {} = ?1", column), first_int64, id);
    if (!count) return std::unexpected(count.error());
    return count->value_or(0);
  };
  auto own = count_of(0);
  if (!own) return std::unexpected(own.error());
  out.push_back(ProviderAccount{0, "", std::nullopt, *own});
  auto read = conn->each(
      "SELECT id, name, folder FROM accounts WHERE provider=?1 ORDER BY id",
      [&](const Stmt& row) { out.push_back(ProviderAccount{row.int64(0), row.text(1), row.text(2), 0}); }, program);
  if (!read) return std::unexpected(read.error());
  for (size_t i = 1; i < out.size(); ++i) {
    auto n = count_of(out[i].id);
    if (!n) return std::unexpected(n.error());
    out[i].projects = *n;
  }
  return out;
}

std::string provider_account_pick(Db& db, std::string_view program, int64_t account) {
  std::string label(accounts_program_title(program));
  if (account == 0) return label;
  auto list = provider_accounts(db, program);
  if (!list) return label;
  for (const ProviderAccount& a : *list)
    if (a.id == account && !a.name.empty()) return label + " \u00B7 " + a.name;
  return label;
}

}  // namespace tv
