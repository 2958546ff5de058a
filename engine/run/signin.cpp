// Sign-in probes, the cached summary before an ask, and sign-in failures of agent runs.
#include "engine/run/signin.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/core/context.h"
#include "engine/proc/child.h"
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

// A ready summary is trusted for ten minutes, a problem for 45 seconds.
constexpr std::chrono::seconds kReadyFresh{600};
constexpr std::chrono::seconds kProblemFresh{45};

// What one status command printed.
struct ProbeOutput {
  std::optional<std::string> start_error;  // the program could not be started
  bool timed_out = false;
  bool exit_known = false;
  int32_t exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a status command with empty input and both outputs captured. A program that does
// not end within the limit is ended with its whole process group.
ProbeOutput probe_run(const std::string& program, std::vector<std::string> args, std::vector<EnvPair> env,
                      std::vector<std::string> env_remove, std::chrono::milliseconds limit) {
  ProbeOutput result;
  ChildProgram request;
  request.program = program;
  request.args = std::move(args);
  std::error_code ec;
  request.folder = std::filesystem::current_path(ec).string();
  if (ec || request.folder.empty()) request.folder = "/";
  request.env = std::move(env);
  request.env_remove = std::move(env_remove);
  auto started = child_start_in_job(request);
  if (!started) {
    result.start_error = program_start_error_fmt(started.error());
    return result;
  }
  RunningChild& child = *started;
  child.input.close();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto message = child.lines.recv_until(deadline);
    if (!message) {
      result.timed_out = !child.lines.closed();
      break;
    }
    if (const auto* end = std::get_if<ChildMessage::End>(&message->value)) {
      result.exit_known = end->exit_known;
      result.exit_code = end->exit_code;
      break;
    }
    const auto& line = std::get<ChildMessage::Line>(message->value);
    std::string& into = line.stream == kStdout ? result.out : result.err;
    into += line.text;
    if (line.whole) into += '\n';
  }
  (void)job_object_terminate(child.job);
  return result;
}

std::string probe_late_words(std::string_view who, std::chrono::milliseconds limit) {
  return std::string(who) + " did not answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds.";
}

// The account folder variable of a probe, when it names a folder.
std::vector<EnvPair> probe_home(const std::optional<std::string>& folder, const char* variable) {
  std::vector<EnvPair> env;
  if (folder) env.emplace_back(variable, *folder);
  return env;
}

// Words for a probe whose program could not start or did not end in time; false when it ran.
bool probe_not_run(const ProbeOutput& output, std::string_view who, std::chrono::milliseconds limit, SignInState& state) {
  if (output.start_error) {
    state.words = std::string(who) + " could not be started: " + *output.start_error;
    return true;
  }
  if (output.timed_out) {
    state.words = probe_late_words(who, limit);
    return true;
  }
  return false;
}

// Output and error output as trimmed, non-empty lines.
std::vector<std::string> probe_lines(const ProbeOutput& output) {
  std::vector<std::string> lines;
  const std::string text = output.out + output.err;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text_trim(line);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::string last_word(std::string_view line) {
  const size_t space = line.rfind(' ');
  return std::string(space == std::string_view::npos ? line : line.substr(space + 1));
}

}  // namespace

Result<Json> claude_signin_state(const std::string& program, const std::optional<std::string>& folder,
                                 std::chrono::milliseconds limit) {
  std::vector<EnvPair> env;
  if (folder) env.emplace_back("CLAUDE_CONFIG_DIR", *folder);
  std::vector<std::string> remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
  if (!folder) remove.emplace_back("CLAUDE_CONFIG_DIR");
  const ProbeOutput output = probe_run(program, {"auth", "status", "--json"}, env, remove, limit);
  if (output.start_error) return fail("the CLI could not be started: " + *output.start_error);
  if (output.timed_out)
    return fail("the CLI did not answer within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
  const std::string text(text_trim(output.out));
  auto parsed = json_parse(text);
  if (!parsed) return fail("the CLI said: " + text + ": " + parsed.error().display());
  Json status = Json::object();
  if (parsed->is_object()) {
    for (const char* key : {"email", "orgName", "loggedIn", "authMethod", "subscriptionType"}) {
      auto it = parsed->find(key);
      if (it != parsed->end()) status[key] = *it;
    }
  }
  return status;
}

SignInState claude_signin_read(const std::string& program, const std::optional<std::string>& folder,
                               int64_t account_id, std::chrono::milliseconds limit) {
  SignInState state;
  state.provider = "claude";
  state.account_id = account_id;
  auto status = claude_signin_state(program, folder, limit);
  if (!status) {
    state.words = status.error().display();
    return state;
  }
  const Json& logged = json_member(*status, "loggedIn");
  state.signed_in = logged.is_boolean() && logged.get<bool>();
  state.method = json_text_member(*status, "authMethod").value_or("");
  state.plan = json_text_member(*status, "subscriptionType").value_or("");
  if (!state.signed_in) state.words = "Claude Code says nobody is signed in.";
  return state;
}

SignInState codex_signin_state(const std::string& program, const std::optional<std::string>& folder,
                               std::chrono::milliseconds limit) {
  SignInState state;
  state.provider = "codex";
  const ProbeOutput output = probe_run(program, {"login", "status"}, probe_home(folder, "CODEX_HOME"),
                                       {"OPENAI_API_KEY", "CODEX_API_KEY"}, limit);
  if (probe_not_run(output, "Codex", limit, state)) return state;
  const std::vector<std::string> lines = probe_lines(output);
  auto in = list_has_prefix_ci(lines, "logged in");
  if (output.exit_known && output.exit_code == 0 && in) {
    state.signed_in = true;
    state.method = last_word(*in);
    return state;
  }
  if (auto out = list_has_prefix_ci(lines, "not logged in")) {
    state.words = *out;
  } else if (!lines.empty()) {
    state.words = lines.front();
  } else {
    state.words = "Codex said nothing about its sign-in.";
  }
  return state;
}

SignInState grok_signin_state(const std::string& program, const std::optional<std::string>& folder,
                              std::chrono::milliseconds limit) {
  SignInState state;
  state.provider = "grok";
  const ProbeOutput output = probe_run(program, {"models"}, probe_home(folder, "GROK_HOME"),
                                       {"XAI_API_KEY", "GROK_CODE_XAI_API_KEY"}, limit);
  if (probe_not_run(output, "Grok", limit, state)) return state;
  const std::vector<std::string> lines = probe_lines(output);
  if (lines.empty()) {
    state.words = "Grok said nothing about its sign-in.";
    return state;
  }
  const std::string& first = lines.front();
  if (output.exit_known && output.exit_code == 0 && unicode_lower(std::string_view(first)).starts_with("you are logged in")) {
    std::string_view rest = first;
    while (rest.ends_with('.')) rest.remove_suffix(1);
    state.signed_in = true;
    state.method = last_word(rest);
    return state;
  }
  state.words = first;
  return state;
}

bool codex_auth_kind(std::string_view provider, std::string_view method) {
  const std::string lower = unicode_lower(method);
  if (provider == "codex") return lower.find("chatgpt") != std::string::npos;
  if (provider == "claude") return lower == "claude.ai";
  return !lower.empty() && lower.find("key") == std::string::npos;
}

SigninCache::SigninCache(Clock clock, std::chrono::milliseconds probe_limit)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      probe_limit_(probe_limit) {}

std::optional<std::optional<SignInProblem>> SigninCache::fresh(const std::string& key) {
  const auto now = clock_();
  std::lock_guard g(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // A clock that went backwards counts as no time.
  const auto age = now > it->second.at ? std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at)
                                       : std::chrono::seconds(0);
  const auto keep = it->second.summary ? kProblemFresh : kReadyFresh;
  if (age < keep) return it->second.summary;
  return std::nullopt;
}

void SigninCache::store(const std::string& key, const std::optional<SignInProblem>& summary) {
  const auto now = clock_();
  std::lock_guard g(lock_);
  entries_[key] = Entry{now, summary};
}

void SigninCache::remove(const std::string& program, std::string_view provider,
                         const std::optional<std::string>& folder) {
  const std::string key = signin_cache_key(program, provider, folder);
  std::lock_guard g(lock_);
  entries_.erase(key);
}

void SigninCache::clear() {
  std::lock_guard g(lock_);
  entries_.clear();
}

size_t SigninCache::size() {
  std::lock_guard g(lock_);
  return entries_.size();
}

SigninCache& signin_cache() {
  static SigninCache cache;
  return cache;
}

std::string signin_cache_key(const std::string& program, std::string_view provider,
                             const std::optional<std::string>& folder) {
  return program + "|" + std::string(provider) + "|" + folder.value_or("");
}

std::optional<SignInProblem> agent_signin_summary(std::string_view provider, const std::string& program,
                                                  const std::optional<std::string>& folder, int64_t account_id,
                                                  SigninCache& cache) {
  const std::string key = signin_cache_key(program, provider, folder);
  if (auto kept = cache.fresh(key)) return *kept;
  SignInState state;
  if (provider == "grok") {
    state = grok_signin_state(program, folder, cache.probe_limit());
  } else if (provider == "codex") {
    state = codex_signin_state(program, folder, cache.probe_limit());
  } else {
    state = claude_signin_read(program, folder, account_id, cache.probe_limit());
  }
  state.account_id = account_id;
  std::optional<SignInProblem> summary;
  if (!state.signed_in) {
    const bool key_words = unicode_lower(std::string_view(state.words)).find("api_key") != std::string::npos;
    summary = SignInProblem{key_words ? "on_key" : "signed_out", state.words};
  } else if (!codex_auth_kind(provider, state.method)) {
    summary = SignInProblem{"on_key", state.method.starts_with("sk-") ? "signed in with an API key"
                                                                       : "signed in with " + state.method};
  }
  cache.store(key, summary);
  return summary;
}

bool auth_failure_text_match(std::string_view text) {
  const std::string lower = unicode_lower(text);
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
    const char32_t c = utf8_step(text, i);
    if (is_white_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space) {
      out += ' ';
      in_space = false;
      if (++count == most) break;
    }
    utf8_append(out, c);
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
  run_event_note(db, run_id, "login_failed", std::nullopt, Json{{"words", words}});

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
    auto name = c->one("SELECT name FROM accounts WHERE id=?1", first_text, account_id);
    if (name && *name) alert.body["account_name"] = std::move(**name);
  }
  alert.body["words"] = words;
  alert.body["lost"] = true;
  (void)alert_raise(db, alert);
  return true;
}

}  // namespace tv
