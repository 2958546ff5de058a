// The agent choice of a project's background asks.
#include "engine/asks/choice.h"

#include <array>
#include <map>

#include "engine/agents/finders.h"
#include "engine/base/text.h"
#include "engine/run/env.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 3> kChoicePrograms = {"claude", "codex", "grok"};
// The background tasks whose waits a reset clears, in order.
constexpr std::array<std::string_view, 6> kChoiceWaitTasks = {"mail", "support", "site", "map", "explain", "program_runs"};

std::string choice_key(std::string_view prefix, std::string_view computer, int64_t project_id) {
  return std::string(prefix) + std::string(computer) + ":" + std::to_string(project_id);
}

std::optional<std::string> choice_setting(Db& db, const std::string& key) {
  auto v = settings_get(db, key);
  if (!v || !*v) return std::nullopt;
  return **v;
}

// A decimal signed 64-bit number: an optional sign and at least one digit, nothing else.
std::optional<int64_t> choice_number(std::string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  const uint64_t most = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// Sessions the owner had in the project, per program.
std::map<std::string, int64_t> choice_session_counts(Db& db, int64_t project_id) {
  std::map<std::string, int64_t> counts;
  auto read = db.lock()->each(
      "SELECT provider, count(*) FROM sessions WHERE project_id = ?1 AND automated = 0 GROUP BY provider",
      [&](const Stmt& row) { counts[row.text(0)] = row.int64(1); }, project_id);
  if (!read) return {};
  return counts;
}

}  // namespace

Json choice_to_json(const Choice& choice) { return choice_in_wait_to_json(choice); }

std::optional<Choice> choice_parse(std::string_view text) {
  text = text_trim(text);
  const size_t colon = text.find(':');
  std::string_view kind = text;
  int64_t account = 0;
  const bool has_colon = colon != std::string_view::npos;
  if (has_colon) {
    kind = text.substr(0, colon);
    auto n = choice_number(text.substr(colon + 1));
    if (!n) return std::nullopt;
    account = *n;
  }
  if (kind == "grok" || kind == "codex" || (kind == "claude" && has_colon)) return Choice{std::string(kind), account};
  return std::nullopt;
}

std::vector<std::string> agent_clis_state(Db& db) {
  std::vector<std::string> found;
  for (std::string_view name : kChoicePrograms)
    if (cli_find_for(db, name)) found.emplace_back(name);
  return found;
}

std::optional<std::string> project_path_by_id(Db& db, std::string_view computer, int64_t project_id) {
  if (!computer.empty()) return std::nullopt;
  auto path = db.lock()->one("SELECT path FROM projects WHERE id = ?1", first_text, project_id);
  return path ? std::move(*path) : std::nullopt;
}

std::optional<Choice> reader_choice_get(Db& db, std::string_view computer, int64_t project_id) {
  auto text = choice_setting(db, choice_key("mail.reader.choice:", computer, project_id));
  if (!text) return std::nullopt;
  return choice_parse(*text);
}

std::expected<Choice, Wait> reader_choice_pick(Db& db, const std::vector<std::string>& found,
                                               std::string_view computer, int64_t project_id) {
  const std::string remembered_key = choice_key("mail.reader.cli:", computer, project_id);
  std::string program;
  auto remembered = choice_setting(db, remembered_key);
  if (remembered && one_of(kChoicePrograms, *remembered)) {
    program = *remembered;
  } else {
    const std::string preferred = choice_setting(db, "mail.reader").value_or("");
    std::map<std::string, int64_t> counts;
    if (computer.empty()) counts = choice_session_counts(db, project_id);
    if (found.empty()) return std::unexpected(problem_new("no_cli", "", std::nullopt, ""));
    if (!preferred.empty() && std::find(found.begin(), found.end(), preferred) != found.end()) {
      program = preferred;
    } else {
      int64_t most = 0;
      for (const std::string& name : found) {
        const auto it = counts.find(name);
        // Ties go to the name found first.
        if (it != counts.end() && it->second > most) {
          most = it->second;
          program = name;
        }
      }
      if (program.empty()) program = found.front();
    }
    (void)settings_set(db, remembered_key, program);
  }
  int64_t account = 0;
  if (computer.empty()) {
    if (auto folder = project_path_by_id(db, computer, project_id)) account = project_account_id(db, program, *folder).value_or(0);
  }
  return Choice{program, account};
}

void reader_waits_reset(Db& db, std::string_view computer, int64_t project_id, SigninCache& cache) {
  for (std::string_view task : kChoiceWaitTasks) (void)wait_clear(db, task, computer, project_id);
  cache.clear();
}

std::string choice_problem_text(const Wait& wait) {
  std::string out;
  if (!wait.label.empty()) out += wait.label + ": ";
  static const std::map<std::string_view, std::string_view> kSentences = {
      {"gone", "the chosen account is no longer known to the studio"},
      {"limit", "the chosen subscription reached its usage limit"},
      {"no_cli", "none of Claude Code, Codex or Grok is on this computer"},
      {"on_key", "the chosen account is signed in with a key, not a subscription"},
      {"signed_out", "nobody is signed in to the chosen account"},
      {"cli_missing", "the chosen CLI is not on this computer"},
  };
  const auto it = kSentences.find(wait.code);
  out += it != kSentences.end() ? it->second : std::string_view("the chosen subscription could not answer");
  if (!wait.reason.empty()) out += " (" + wait.reason + ")";
  out += ". The work waits; no other account is used.";
  return out;
}

}  // namespace tv
