// Sign-in failures of agent runs.
#include "engine/run/signin.h"

#include <nlohmann/json.hpp>

#include <array>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/host/context.h"
#include "engine/run/alert.h"
#include "engine/run/env.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

// Phrases the programs write when their sign-in no longer works, lower case.
constexpr std::array<std::string_view, 5> kSignInPhrases = {
    "please run /login", "invalid api key", "oauth token has expired", "authentication_error", "not logged in"};

constexpr size_t kWordsMost = 200;

}  // namespace

bool auth_failure_text_match(std::string_view text) {
  const std::string lower = shell_lower(text);
  for (std::string_view phrase : kSignInPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  // A bare 401 is too common (line numbers, sizes) to count on its own.
  return lower.find("401") != std::string::npos && lower.find("unauthorized") != std::string::npos;
}

std::string text_squeeze(std::string_view text, size_t most) {
  std::string out;
  size_t count = 0;
  bool in_space = false;
  for (size_t i = 0; i < text.size() && count < most;) {
    const char32_t c = shell_utf8_next(text, i);
    if (is_unicode_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space) {
      out += ' ';
      in_space = false;
      if (++count == most) break;
    }
    shell_utf8_append(out, c);
    ++count;
  }
  // A run of white space at the end still counts as one space, when there is room.
  if (in_space && count < most) out += ' ';
  return out;
}

std::string text_one_line(std::string_view text) { return text_squeeze(text, kWordsMost); }

std::string login_state_key(std::string_view program, int64_t account) {
  return "login." + std::string(program) + "." + std::to_string(account);
}

bool login_failed_record(EngineContext& engine, int64_t run_id, std::optional<int64_t> account,
                         std::string_view error) {
  const int64_t account_id = account.value_or(0);
  std::string words = text_one_line(error);
  if (engine.login_failures) login_failure_put(*engine.login_failures, "claude", account_id, words);
  if (!engine.db) return false;
  Db& db = *engine.db;
  (void)run_event_add_json(db, run_id, "login_failed", std::nullopt, Json{{"words", words}});

  const std::string key = login_state_key("claude", account_id);
  Result<std::optional<std::string>> state = settings_get(db, key);
  bool was_in = state && *state && **state == "in";
  const bool was_out = state && *state && **state == "out";
  // An account never seen signed in counts as signed in until now, so that its first
  // failure tells the owner too.
  if (!was_in && !was_out) was_in = settings_set(db, key, "in").has_value();
  const bool written = settings_set(db, key, "out").has_value();
  if (!written || !was_in) return false;
  // The owner is told that the account's sign-in stopped working.
  AlertRaise alert;
  alert.key = "login:claude:" + std::to_string(account_id);
  alert.kind = "login_lost";
  alert.severity = "critical";
  alert.at_ms = now_ms();
  alert.body["provider"] = "claude";
  alert.body["account"] = account_id;
  alert.body["account_name"] = nullptr;
  if (account_id != 0) {
    auto c = db.lock();
    if (auto st = c->query("SELECT name FROM accounts WHERE id=?1", account_id); st) {
      if (auto row = st->step(); row && *row) alert.body["account_name"] = st->text(0);
    }
  }
  alert.body["words"] = words;
  alert.body["lost"] = true;
  (void)alert_raise(db, alert);
  return true;
}

}  // namespace tv
