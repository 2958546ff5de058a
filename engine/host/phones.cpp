// Paired peers and phone push registrations.
#include "engine/host/phones.h"

#include <nlohmann/json.hpp>

#include "engine/base/unicode.h"
#include "engine/base/text.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/store/vault.h"

namespace tv {

namespace {

constexpr std::string_view kVaultPrefix = "Tollivane/phone-push/";

// The setting prefixes of a phone's notice choices; the phone's key text follows.
constexpr std::string_view kKnows = "push.knows.";

bool lower_hex_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A text member of an object; the empty text when missing or of another type.
std::string text_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The notice topics a phone understands: short words of a-z and "_", at most 16.
std::string knows_joined(const Json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("knows");
  if (it == args.end() || !it->is_array()) return {};
  std::string out;
  int taken = 0;
  for (const auto& item : *it) {
    if (taken == 16) break;
    if (!item.is_string()) continue;
    const auto& w = item.get_ref<const std::string&>();
    bool ok = !w.empty() && w.size() <= 24 &&
              std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    if (!ok) continue;
    if (taken++) out.push_back(',');
    out.append(w);
  }
  return out;
}

// A notice switch is off only when the phone sent JSON false.
std::string_view switch_word(const Json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_boolean() && !it->get<bool>()) return "off";
  }
  return "on";
}

// Checks a live view address: empty, or 64 to 400 lower-case hex digits.
bool live_address_ok(const std::string& s) {
  return s.empty() || (s.size() >= 64 && s.size() <= 400 && lower_hex_only(s));
}

Result<void> settings_put(Db& db, std::string_view prefix, std::string_view key, std::string_view value) {
  std::string name(prefix);
  name.append(key);
  return settings_set(db, name, value);
}

// Puts back what the vault held under the target before a failed registration.
void vault_restore(const std::string& target, const std::optional<std::string>& before) {
  if (before)
    (void)vault_write(target, *before);
  else
    (void)vault_delete(target);
}

}  // namespace

Result<std::vector<PairedEntry>> paired_rows_read(Db& db) {
  return db.lock()->rows("SELECT key, computer_id, name, added_ms, last_seen_ms FROM paired ORDER BY added_ms, key",
                         [](const Stmt& row) {
                           PairedEntry e;
                           e.key = row.text(0);
                           e.computer_id = row.text(1);
                           e.name = row.text(2);
                           e.added_ms = row.int64(3);
                           if (!row.is_null(4)) e.last_seen_ms = row.int64(4);
                           return e;
                         });
}

std::optional<PairedEntry> paired_entry_by_key(const std::vector<PairedEntry>& entries, std::string_view key) {
  for (const auto& e : entries)
    if (e.key == key) return e;
  return std::nullopt;
}

bool paired_key_known(Db& db, std::string_view key) {
  auto row = db.lock()->one("SELECT 1 FROM paired WHERE key=?1", [](const Stmt&) { return true; }, key);
  return row && *row;
}

Result<bool> paired_forget_row(Db& db, std::string_view key) {
  Result<int> removed = 0;
  {
    auto c = db.lock();
    removed = c->run("DELETE FROM paired WHERE key=?1", key);
  }
  if (!removed) return std::unexpected(removed.error());
  // The push registration went with the row (ON DELETE CASCADE); its key must go too.
  if (auto r = vault_delete(phone_push_vault_target(key)); !r) return std::unexpected(r.error());
  return *removed > 0;
}

std::string phone_push_vault_target(std::string_view phone_key) {
  std::string t(kVaultPrefix);
  t.append(phone_key);
  return t;
}

Result<Json> phone_push_register(Db& db, std::string_view phone_key, const Json& args, int64_t now_ms) {
  const std::string target = phone_push_vault_target(phone_key);

  std::string token = ascii_lower(text_trim(text_of(args, "token")));
  if (token.empty()) {
    {
      auto c = db.lock();
      if (auto r = c->run("DELETE FROM phone_push WHERE phone_key=?1", phone_key); !r)
        return std::unexpected(r.error());
    }
    if (auto r = vault_delete(target); !r) return std::unexpected(r.error());
    if (auto r = settings_put(db, kKnows, phone_key, ""); !r) return std::unexpected(r.error());
    return Json{{"on", false}};
  }
  if (token.size() < 64 || token.size() > 200 || !lower_hex_only(token))
    return fail("the phone's address for notices is not one");

  std::string env = text_of(args, "env");
  if (env != "sandbox" && env != "production") return fail("`env` is `sandbox` or `production`");

  std::optional<std::string> secret_bytes;
  if (args.is_object()) {
    auto it = args.find("secret");
    if (it != args.end() && it->is_string()) secret_bytes = hex_decode(it->get_ref<const std::string&>());
  }
  if (!secret_bytes || secret_bytes->size() != 32) return fail("`secret` is 32 bytes written in hex");
  const std::string secret = hex_encode(*secret_bytes);

  std::string live = ascii_lower(text_trim(text_of(args, "live_token")));
  std::string start = ascii_lower(text_trim(text_of(args, "start_token")));
  if (!live_address_ok(live) || !live_address_ok(start)) return fail("an address of the live view is not one");

  Json fallback = args.is_object() ? args.value("fallback", Json()) : Json();
  std::string title = text_clean_cut(text_of(fallback, "title"), 60);
  std::string body = text_clean_cut(text_of(fallback, "body"), 120);
  std::string knows = knows_joined(args);

  if (!paired_key_known(db, phone_key)) return fail("this phone is not paired with the studio");

  if (auto r = settings_put(db, kKnows, phone_key, knows); !r) return std::unexpected(r.error());
  static constexpr std::pair<std::string_view, std::string_view> kSwitches[] = {
      {"push.studio.", "studio_notices"},
      {"push.mail.", "mail_notices"},
      {"push.again.", "again"},
      {"push.reply_again.", "reply_again"},
  };
  for (auto [prefix, arg] : kSwitches)
    if (auto r = settings_put(db, prefix, phone_key, switch_word(args, arg)); !r) return std::unexpected(r.error());

  // The notice key never lands in the database file: the vault keeps it, the row keeps
  // the vault's name for it.
  auto before = vault_read(target);
  if (!before) return std::unexpected(before.error());
  if (auto r = vault_write(target, secret); !r) return std::unexpected(r.error());

  Result<int> written = 0;
  {
    auto c = db.lock();
    written = c->run(
        "INSERT INTO phone_push(phone_key, token, env, secret, title, body, added_ms, live_token, start_token) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) "
        "ON CONFLICT(phone_key) DO UPDATE SET token=excluded.token, env=excluded.env, "
        "secret=excluded.secret, title=excluded.title, body=excluded.body, added_ms=excluded.added_ms, "
        "glance=CASE WHEN phone_push.live_token=excluded.live_token THEN phone_push.glance ELSE '' END, "
        "live_token=excluded.live_token, start_token=excluded.start_token, problem=''",
        phone_key, token, env, target, title, body, now_ms, live, start);
  }
  if (!written) {
    vault_restore(target, *before);
    return std::unexpected(written.error());
  }
  return Json{{"on", true}};
}

Result<std::optional<std::string>> phone_push_secret(Db& db, std::string_view phone_key) {
  std::string stored;
  {
    auto row = db.lock()->one("SELECT secret FROM phone_push WHERE phone_key=?1", first_text, phone_key);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    stored = std::move(**row);
  }
  if (!stored.starts_with("Tollivane/")) {
    // A row written before notice keys moved to the vault holds the key itself.
    if (stored.size() == 64 && lower_hex_only(stored)) return std::optional<std::string>(stored);
    return std::optional<std::string>();
  }
  return vault_read(stored);
}

}  // namespace tv
