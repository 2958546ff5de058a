// Retries after a failed or limited turn; see retry.h.
#include "engine/run/retry.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/alert.h"
#include "engine/run/brief.h"
#include "engine/run/judge.h"
#include "engine/run/start.h"
#include "engine/usage/reset_time.h"
#include "engine/run/signin.h"
#include "engine/run/store.h"
#include "engine/sessions/state.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {
namespace {

// ---- Pattern tables ----

enum class Only : uint8_t { any, claude, codex };

struct Pattern {
  std::string_view text;
  Only only = Only::any;
};

// Failures that no retry can mend: refusals, billing, sign-in, bad requests, a context
// that no longer fits. Tried before everything else.
constexpr std::array<Pattern, 38> kFinal = {{
    {"flagged for possible cybersecurity risk"},
    {"flagged for possible biological risk"},
    {"misalignment policy violation"},
    {"reason: content_filter"},
    {"cyber_policy"},
    {"invalid_prompt"},
    {"usage polic"},
    {"safeguards flagged this message", Only::claude},
    {"safety system"},
    {"quota exceeded. check your plan and billing"},
    {"insufficient_quota"},
    {"exceeded your current quota"},
    {"credit balance is too low"},
    {"out of credits"},
    {"spend cap"},
    {"upgrade to plus", Only::codex},
    {"billing_error"},
    {"access token could not be refreshed"},
    {"invalid_api_key"},
    {"incorrect api key"},
    {"permission_error"},
    {"not signed in"},
    {"ran out of room in the model's context window"},
    {"context_length_exceeded"},
    {"request_too_large"},
    {"model_not_found"},
    {"does not exist or you do not have access"},
    {"issue with the selected model", Only::claude},
    {"not_found_error"},
    {"invalid_request_error"},
    {"unsupported_country_region_territory"},
    {"region, or territory not supported"},
    {"access blocked by cloudflare"},
    {"shared rollout token budget exhausted", Only::codex},
    {"no thread with id", Only::codex},
    {"active writer", Only::codex},
    {"sandbox error", Only::codex},
    {"codex-linux-sandbox was required", Only::codex},
}};

constexpr std::array<std::string_view, 4> kLimit = {"hit your usage limit", "usage limit reached",
                                                    "usage_limit_reached", "usage_limit_exceeded"};

// Overloads, rate limits, server and connection trouble: worth another try after a pause.
constexpr std::array<Pattern, 50> kTransient = {{
    {"selected model is at capacity"},
    {"flex capacity unavailable"},
    {"currently experiencing high demand"},
    {"server_is_overloaded"},
    {"engine is currently overloaded"},
    {"overloaded_error"},
    {"overloaded"},
    {"repeated 529"},
    {"slow_down"},
    {"rate limit exceeded"},
    {"rate_limit_exceeded"},
    {"rate limit reached for"},
    {"rate_limit_error"},
    {"too many requests"},
    {"internal server error"},
    {"internal_server_error"},
    {"the server had an error while processing"},
    {"\"api_error\""},
    {"bad gateway"},
    {"service unavailable"},
    {"temporarily unavailable"},
    {"gateway timeout"},
    {"exceeded retry limit, last status"},
    {"agent loop died unexpectedly"},
    {"turn aborted. something went wrong"},
    {"try again later"},
    {"stream disconnected before completion"},
    {"error while reading the server response"},
    {"connection failed"},
    {"request timed out"},
    {"timed out"},
    {"connection error"},
    {"connection reset"},
    {"connection refused"},
    {"connection closed"},
    {"error sending request"},
    {"error decoding response body"},
    {"network error"},
    {"econnreset"},
    {"etimedout"},
    {"socket hang up"},
    {"unexpected eof"},
    {"broken pipe"},
    {"output token maximum", Only::claude},
    {"codex ended before the turn was over", Only::codex},
    {"codex is not running", Only::codex},
    {"codex stopped with an error", Only::codex},
    {"did not answer"},
    {"grok is not running"},
    {"the cli ended", Only::claude},
}};

struct CodeRow {
  std::string_view name;
  RetryKind kind;
};

// The failure codes the programs (and the drivers) report, compared whole, ASCII case ignored.
constexpr std::array<CodeRow, 27> kCodes = {{
    {"contextWindowExceeded", RetryKind::final},
    {"sessionBudgetExceeded", RetryKind::final},
    {"usageLimitExceeded", RetryKind::limit},
    {"rateLimitExceeded", RetryKind::transient},
    {"flexUnavailable", RetryKind::transient},
    {"serverOverloaded", RetryKind::transient},
    {"modelNotFound", RetryKind::final},
    {"cyberPolicy", RetryKind::final},
    {"bioPolicy", RetryKind::final},
    {"misalignmentPolicyViolation", RetryKind::final},
    {"tooManyDenials", RetryKind::final},
    {"httpConnectionFailed", RetryKind::transient},
    {"responseStreamConnectionFailed", RetryKind::transient},
    {"internalServerError", RetryKind::transient},
    {"unauthorized", RetryKind::final},
    {"badRequest", RetryKind::final},
    {"invalidPrompt", RetryKind::final},
    {"sandboxError", RetryKind::final},
    {"responseStreamDisconnected", RetryKind::transient},
    {"responseTooManyFailedAttempts", RetryKind::transient},
    {"activeTurnNotSteerable", RetryKind::transient},
    {"threadRollbackFailed", RetryKind::final},
    {"stop:refusal", RetryKind::final},
    {"stop:max_tokens", RetryKind::transient},
    {"stop:max_turn_requests", RetryKind::transient},
    {"subtype:error_max_turns", RetryKind::transient},
    {"died", RetryKind::transient},
}};

// Pauses before the next try after the 1st, 2nd, ... failure in a row; the last repeats.
constexpr std::array<int64_t, 6> kBackoffSecs = {60, 120, 300, 600, 900, 1800};
constexpr int64_t kLimitUnknownWaitSecs = 1800;
constexpr int64_t kReadingsLookBackMs = 691200000;  // eight days
constexpr size_t kEventTextMost = 400;
constexpr size_t kVerdictWordsMost = 300;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool applies(Only only, std::string_view provider) {
  switch (only) {
    case Only::claude:
      return provider == "claude";
    case Only::codex:
      return provider == "codex";
    case Only::any:
      break;
  }
  return true;
}

/// The failure text as the patterns are matched: lower-cased, the typographic apostrophe
/// made a plain one.
std::string search_text(std::string_view text) {
  std::string lower = unicode_lower(text);
  constexpr std::string_view kRightQuote = "\xE2\x80\x99";
  for (size_t at = lower.find(kRightQuote); at != std::string::npos; at = lower.find(kRightQuote, at + 1)) {
    lower.replace(at, kRightQuote.size(), "'");
  }
  return lower;
}

std::shared_ptr<RetryState> take_state(RunRegistries& runs, int64_t run_id) {
  std::lock_guard g(runs.retries.lock);
  return retry_state_take(runs, run_id);
}

/// A setting read on a connection whose lock the caller holds; an error counts as absent.
std::optional<std::string> settings_get_locked(Conn& conn, std::string_view key) {
  auto value = conn.one("SELECT value FROM settings WHERE key=?1", first_text, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> setting(Db& db, std::string_view key) {
  auto value = settings_get(db, key);
  if (!value) return std::nullopt;
  return *value;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    (void)utf8_step(text, i);
    ++n;
  }
  return n;
}

/// The words of a text between runs of Unicode white space.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = utf8_step(text, i);
    if (is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool said_shows_progress(const std::string& body, const std::string& squeezed) {
  auto read = json_parse(body);
  if (!read || !read->is_object()) return false;
  const Json& line = *read;
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return false;
  // The program's own stand-in reply (written for a failed call) is not the model's work.
  if (auto model = message->find("model"); model != message->end() && model->is_string() && *model == "<synthetic>") {
    return false;
  }
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return false;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    if (auto type = item.find("type"); type != item.end() && type->is_string() && *type == "tool_use") return true;
  }
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) continue;
    const std::string& words = text->get_ref<const std::string&>();
    if (text_trim(words).empty()) continue;
    // Words that only repeat the failure are the failure, not progress.
    if (squeezed.empty() || !contains(retry_text_squeeze(words, kEventTextMost), squeezed)) return true;
  }
  return false;
}

void event(Db& db, int64_t run_id, std::string_view kind, const Json& body) {
  run_event_note(db, run_id, kind, std::nullopt, body);
}

}  // namespace

// ---- Texts ----

bool context_too_long_text(std::string_view text) {
  const std::string l = unicode_lower(text);
  return contains(l, "prompt is too long") || contains(l, "conversation too long") || contains(l, "context length") ||
         contains(l, "context window") || (contains(l, "context") && contains(l, "exceed"));
}

std::string retry_text_squeeze(std::string_view text, size_t most) { return text_squeeze(text_trim(text), most); }

std::string text_first_chars(std::string_view text, size_t most) {
  size_t i = 0;
  for (size_t n = 0; n < most && i < text.size(); ++n) (void)utf8_step(text, i);
  return std::string(text.substr(0, i));
}

RetryClass retry_classify(std::string_view provider, std::string_view text, const std::optional<std::string>& code) {
  const std::string search = search_text(text);
  for (const auto& p : kFinal) {
    if (applies(p.only, provider) && contains(search, p.text)) return {"text:" + std::string(p.text), RetryKind::final};
  }
  if (auth_failure_text_match(search)) return {"auth", RetryKind::final};
  if (context_too_long_text(search)) return {"context", RetryKind::final};
  if (code) {
    const std::string_view trimmed = text_trim(*code);
    if (!trimmed.empty()) {
      for (const auto& row : kCodes) {
        if (ascii_iequal(trimmed, row.name)) return {"code:" + std::string(row.name), row.kind};
      }
    }
  }
  for (std::string_view p : kLimit) {
    if (contains(search, p)) return {"text:" + std::string(p), RetryKind::limit};
  }
  for (const auto& p : kTransient) {
    if (applies(p.only, provider) && contains(search, p.text)) {
      return {"text:" + std::string(p.text), RetryKind::transient};
    }
  }
  if (usage_limit_text_match(search)) return {"limit", RetryKind::limit};
  return {"", RetryKind::unknown};
}

// ---- Settings ----

bool retry_auto_on(Db& db, std::string_view folder) {
  if (auto project = setting(db, retry_project_key(folder))) {
    if (*project == "on") return true;
    if (*project == "off") return false;
  }
  return setting(db, "retry.auto") != std::optional<std::string>("off");
}

bool continue_auto_for_project(Db& db, std::string_view folder) {
  const std::string key = project_path_key(folder);
  auto conn = db.lock();
  if (auto project = settings_get_locked(*conn, continue_project_key(folder))) {
    if (*project == "on") return true;
    if (*project == "off") return false;
  }
  auto all = settings_get_locked(*conn, "continue.auto");
  if (!all) return true;
  if (*all == "off") return false;
  if (*all != "high") return true;
  // Only the projects the owner marked as weighing more go on by themselves.
  auto priority = conn->one("SELECT priority FROM projects WHERE path_key=?1", first_int64, key);
  return priority && *priority && **priority > 0;
}

// ---- Verdicts ----

std::string retry_word_mask(std::string_view word) {
  const size_t digits = static_cast<size_t>(std::count_if(word.begin(), word.end(), is_ascii_digit));
  if (digits == 0) return std::string(word);
  if (word.size() <= 7 && digits * 2 < char_count(word)) {
    std::string out(word);
    for (char& c : out) {
      if (is_ascii_digit(c)) c = '#';
    }
    return out;
  }
  return "#";
}

std::string retry_words(std::string_view text) {
  std::string joined;
  for (const auto& word : split_words(unicode_lower(text))) {
    if (!joined.empty()) joined += ' ';
    joined += retry_word_mask(word);
  }
  return text_first_chars(joined, kVerdictWordsMost);
}

std::string retry_verdict_key(std::string_view text) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(retry_words(text))));
  return "retry.verdict." + std::string(hex);
}

std::optional<bool> retry_verdict_get(Db& db, std::string_view text) {
  auto stored = setting(db, retry_verdict_key(text));
  if (!stored) return std::nullopt;
  auto verdict = json_parse(*stored);
  if (!verdict || !verdict->is_object()) return std::nullopt;
  auto retry = verdict->find("retry");
  if (retry == verdict->end() || !retry->is_boolean()) return std::nullopt;
  return retry->get<bool>();
}

// ---- Progress ----

bool run_progress_since(Db& db, int64_t run_id, int64_t mark, std::string_view failure_text) {
  Result<std::vector<std::pair<std::string, std::string>>> rows;
  {
    auto conn = db.lock();
    rows = conn->rows("SELECT kind, body FROM run_events WHERE run_id=?1 AND id>?2 AND kind IN ('said','tool_result')",
                      [](const Stmt& row) { return std::pair{row.text(0), row.text(1)}; }, run_id, mark);
    if (!rows) return false;
  }
  const std::string squeezed = retry_text_squeeze(failure_text, kEventTextMost);
  for (const auto& [kind, body] : *rows) {
    if (kind == "tool_result") return true;
    if (said_shows_progress(body, squeezed)) return true;
  }
  return false;
}

// ---- Reset time ----

std::vector<std::string> reset_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string word : split_words(text)) {
    // A year is left out: the reader takes the nearest such date.
    if (word.size() == 4 && std::all_of(word.begin(), word.end(), is_ascii_digit)) continue;
    while (!word.empty() && word.back() == ',') word.pop_back();
    if (word.size() > 2) {
      const std::string_view tail = std::string_view(word).substr(word.size() - 2);
      const std::string_view head = std::string_view(word).substr(0, word.size() - 2);
      if ((tail == "st" || tail == "nd" || tail == "rd" || tail == "th") &&
          std::all_of(head.begin(), head.end(), is_ascii_digit)) {
        word.resize(word.size() - 2);
      }
    }
    out.push_back(std::move(word));
  }
  return out;
}

std::optional<int64_t> retry_time_parse(const std::optional<LimitReading>& limit, std::string_view failure_text,
                                        int64_t now_ms) {
  if (limit && limit->resets_at) return limit->resets_at;
  std::string lower = unicode_lower(failure_text);
  constexpr std::string_view kMark = "try again at ";
  const size_t at = lower.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  std::string words = lower.substr(at + kMark.size());
  if (auto stop = words.find('.'); stop != std::string::npos) words.resize(stop);
  for (std::string_view from : {std::string_view(" am"), std::string_view(" pm")}) {
    for (size_t i = words.find(from); i != std::string::npos; i = words.find(from, i)) words.erase(i, 1);
  }
  std::string joined;
  for (const auto& word : reset_words(words)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  auto reset_ms = reset_text_parse(joined, now_ms);
  if (!reset_ms || *reset_ms <= now_ms) return std::nullopt;
  return *reset_ms / 1000;
}

std::optional<int64_t> retry_reading_reset(Db& db, std::string_view provider, int64_t account, int64_t now_ms) {
  // The newest reading of each window of the account in the last eight days; among those
  // that are full, the latest reset still to come.
  auto conn = db.lock();
  auto row = conn->one(
      "SELECT MAX(r.resets_at_ms) FROM limit_readings r "
      "WHERE r.provider=?1 AND r.account_id=?2 AND r.last_seen_ms>=?3 AND r.used_bp>=10000 AND r.resets_at_ms>?4 "
      "AND r.last_seen_ms=(SELECT MAX(n.last_seen_ms) FROM limit_readings n WHERE n.provider=r.provider "
      "AND n.account_id=r.account_id AND n.limit_id=r.limit_id AND n.window=r.window)",
      first_int64_or_none, provider, account, now_ms - kReadingsLookBackMs, now_ms);
  const std::optional<int64_t> latest = row ? row->value_or(std::nullopt) : std::nullopt;
  if (!latest) return std::nullopt;
  return *latest / 1000;
}

// ---- Snapshot ----

Options retry_run_snapshot(EngineContext& ctx, int64_t run_id) {
  if (!ctx.runs) return {};
  RunRegistries& runs = *ctx.runs;
  // Codex and Grok runs keep no start options of their own; their settings say the rest.
  if (auto live = live_run_get(runs, run_id)) return (*live)->retry_options();
  return {};
}

// ---- Registry ----

std::shared_ptr<RetryState> retry_state_put(RunRegistries& runs, int64_t run_id, std::shared_ptr<RetryState> state) {
  auto& slot = runs.retries.runs[run_id];
  return std::exchange(slot, std::move(state));
}

std::shared_ptr<RetryState> retry_state_take(RunRegistries& runs, int64_t run_id) {
  auto it = runs.retries.runs.find(run_id);
  if (it == runs.retries.runs.end()) return nullptr;
  auto state = std::move(it->second);
  runs.retries.runs.erase(it);
  return state;
}

// ---- Giving up ----

void retry_give_up(EngineContext& ctx, int64_t run_id, std::string_view provider, const AgentRun& run,
                   std::string_view text, uint32_t tries, std::string_view why) {
  if (ctx.db) {
    Json body = Json::object();
    body["tool"] = std::string(provider);
    body["text"] = retry_text_squeeze(text, kEventTextMost);
    body["tries"] = tries;
    body["why"] = std::string(why);
    event(*ctx.db, run_id, run_kind::retry_gave_up, body);

    AlertRaise alert;
    alert.key = "retry_gave_up:" + std::to_string(run_id);
    alert.kind = "retry_gave_up";
    alert.severity = "critical";
    alert.session = run.provider + ":" + run.native_id;
    alert.body = body;
    alert.body["name"] = run.name;
    alert.at_ms = now_ms();
    (void)alert_raise(*ctx.db, alert);
  }
  run_changed_notify(ctx, run_id);
}

bool retry_stop(EngineContext& ctx, int64_t run_id, std::string_view why) {
  if (!ctx.runs) return false;
  if (!take_state(*ctx.runs, run_id)) return false;
  if (ctx.db) event(*ctx.db, run_id, run_kind::retry_stopped, Json{{"why", std::string(why)}});
  run_changed_notify(ctx, run_id);
  return true;
}

std::expected<void, Refused> run_close(EngineContext& ctx, int64_t run_id) {
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  (void)retry_stop(ctx, run_id, "closed");
  auto live = live_run_get(*ctx.runs, run_id);
  if (!live) return std::unexpected(live.error());
  (*live)->end(*ctx.runs);
  return {};
}

int64_t now_secs() { return now_ms() / 1000; }

// ---- After a turn ----

Result<void> retry_after_failure(EngineContext& ctx, int64_t run_id, std::string_view provider,
                                 const TurnOutcome& outcome) {
  return retry_after_failure_at(ctx, run_id, provider, outcome, now_ms());
}

Result<void> retry_after_failure_at(EngineContext& ctx, int64_t run_id, std::string_view provider,
                                    const TurnOutcome& outcome, int64_t now_ms) {
  if (!ctx.runs || !ctx.db) return {};
  RunRegistries& runs = *ctx.runs;
  Db& db = *ctx.db;

  if (outcome.ended_well) {
    (void)take_state(runs, run_id);
    return {};
  }
  if (!outcome.failed) {
    // Stopped by the owner: a pending retry would undo the stop.
    if (take_state(runs, run_id)) {
      event(db, run_id, run_kind::retry_stopped, Json{{"why", "owner"}});
      run_changed_notify(ctx, run_id);
    }
    return {};
  }

  auto read = run_get(db, run_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  const AgentRun& run = **read;
  if (!retry_auto_on(db, run.cwd)) {
    (void)take_state(runs, run_id);
    return {};
  }

  RetryClass found = retry_classify(provider, outcome.text, outcome.code);
  bool judge_wanted = false;
  if (outcome.limit) {
    // Claude Code's driver continues a run itself once a known reset has come.
    if (provider == "claude" && outcome.limit->resets_at) {
      (void)take_state(runs, run_id);
      return {};
    }
    found = {"limit", RetryKind::limit};
  } else if (found.kind == RetryKind::unknown) {
    if (auto verdict = retry_verdict_get(db, outcome.text)) {
      found = {"verdict", *verdict ? RetryKind::transient : RetryKind::final};
    } else {
      // Wording no rule tells apart: a model is asked, when the engine has a judge.
      judge_wanted = retry_judge_installed(runs) != nullptr;
    }
  }

  std::optional<RetryState> prev;
  {
    std::lock_guard g(runs.retries.lock);
    if (auto it = runs.retries.runs.find(run_id); it != runs.retries.runs.end() && it->second) prev = *it->second;
  }
  const bool progress = !prev || run_progress_since(db, run_id, prev->event_mark, outcome.text);
  const bool fresh = !prev || progress;
  const uint32_t tries = fresh ? 1 : prev->tries + 1;
  const uint32_t total = prev ? prev->total + 1 : 1;
  uint32_t overloads = 0;
  if (contains(found.rule, "capacity") || found.rule == "code:serverOverloaded") {
    overloads = fresh ? 1 : prev->overloads + 1;
  }
  const uint32_t cap = retry_cap(db);
  const std::string squeezed = retry_text_squeeze(outcome.text, kEventTextMost);

  if (found.kind == RetryKind::final) {
    (void)take_state(runs, run_id);
    Json body = Json::object();
    body["tool"] = std::string(provider);
    body["kind"] = "final";
    body["rule"] = found.rule;
    body["text"] = squeezed;
    body["tries"] = total - 1;
    event(db, run_id, run_kind::retry_not, body);
    if (prev) retry_give_up(ctx, run_id, provider, run, outcome.text, total - 1, "final");
    run_changed_notify(ctx, run_id);
    return {};
  }

  std::string_view why;
  if (tries > cap) {
    why = "cap";
  } else if (total > 3 * cap) {
    why = "total";
  }
  if (!why.empty()) {
    (void)take_state(runs, run_id);
    retry_give_up(ctx, run_id, provider, run, outcome.text, total - 1, why);
    return {};
  }

  const Options options = prev ? prev->options : outcome.options ? *outcome.options : retry_run_snapshot(ctx, run_id);
  const int64_t now_s = now_ms / 1000;
  int64_t at = 0;
  if (found.kind == RetryKind::limit) {
    std::optional<int64_t> reset;
    // The program's own reading of the limit comes first, then the stored readings of the
    // account, then the failure's words.
    if (!(outcome.limit && outcome.limit->resets_at)) {
      reset = retry_reading_reset(db, provider, options.account.value_or(0), now_ms);
    }
    if (!reset) reset = retry_time_parse(outcome.limit, outcome.text, now_ms);
    if (reset) {
      at = std::max(*reset, now_s) + runs.reset_margin_s.load();
    } else {
      at = now_s + kLimitUnknownWaitSecs;
    }
  } else {
    at = now_s + kBackoffSecs[std::min<size_t>(tries - 1, kBackoffSecs.size() - 1)];
  }

  auto state = std::make_shared<RetryState>();
  state->options = options;
  state->tool = std::string(provider);
  state->folder = run.cwd;
  state->session_id = run.native_id;
  state->rule = found.rule;
  state->text = outcome.text;
  state->at_s = at;
  state->event_mark = 0;
  state->tries = tries;
  state->total = total;
  state->overloads = overloads;
  state->judging = judge_wanted;
  state->switched = prev && prev->switched;
  state->kind = found.kind;
  {
    std::lock_guard g(runs.retries.lock);
    (void)retry_state_put(runs, run_id, std::move(state));
  }

  Json body = Json::object();
  body["tool"] = std::string(provider);
  body["kind"] = std::string(retry_kind_text(found.kind));
  body["rule"] = found.rule;
  body["text"] = squeezed;
  body["try"] = tries;
  body["cap"] = cap;
  body["total"] = total;
  body["total_cap"] = 3 * cap;
  body["at"] = at;
  // The options go with the wait, so a retry after a restart of the engine starts the
  // session again as it ran; waits stored without them read as before (defaults).
  body["options"] = run_options_stored(options);
  event(db, run_id, run_kind::retry_wait, body);
  run_changed_notify(ctx, run_id);
  if (judge_wanted) retry_judge_start(ctx, run_id, provider, outcome.text);
  return {};
}

}  // namespace tv
