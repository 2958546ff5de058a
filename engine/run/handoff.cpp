// The handoff to a fresh session; see handoff.h.
#include "engine/run/handoff.h"

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/language.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/retry.h"
#include "engine/run/store.h"
#include "engine/sessions/names.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

constexpr size_t kHandoffNameWords = 6;
constexpr size_t kHandoffNameChars = 40;
constexpr size_t kHandoffBaseChars = 32;
constexpr size_t kHandoffBaseKeep = 16;
constexpr size_t kHandoffWhyChars = 200;

std::u32string handoff_trim32(std::u32string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

// Takes the characters of the set (and white space when asked) off both ends.
std::u32string handoff_strip_ends(std::u32string_view s, std::u32string_view set, bool space) {
  auto strip = [&](char32_t c) { return set.find(c) != std::u32string_view::npos || (space && is_white_space(c)); };
  size_t b = 0, e = s.size();
  while (b < e && strip(s[b])) ++b;
  while (e > b && strip(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::string handoff_trimmed(const std::optional<std::string>& v) {
  return v ? std::string(text_trim(*v)) : std::string();
}

std::optional<std::string> handoff_set(const std::optional<std::string>& v) {
  std::string t = handoff_trimmed(v);
  if (t.empty()) return std::nullopt;
  return t;
}

void handoff_failed_record(EngineContext& ctx, int64_t run_id, const std::string& why) {
  Json body = Json::object();
  body["why"] = why;
  run_event_note(*ctx.db, run_id, "handoff_failed", std::nullopt, body);
  run_changed_notify(ctx, run_id);
}

std::string handoff_provider_of(const Options& o) {
  std::string p = handoff_trimmed(o.provider);
  return p.empty() ? std::string("claude") : p;
}

}  // namespace

std::expected<std::optional<HandTo>, std::string> hand_to_read(const Json& value) {
  const std::string expected = "invalid type: expected struct HandTo";
  if (value.is_null()) return std::optional<HandTo>();
  HandTo to;
  std::array<std::optional<std::string>*, 3> slots = {&to.provider, &to.model, &to.effort};
  auto put = [&](size_t i, const Json& v) -> bool {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    *slots[i] = v.get<std::string>();
    return true;
  };
  if (value.is_array()) {
    if (value.size() > 3) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct HandTo with at most 3 elements");
    for (size_t i = 0; i < value.size(); ++i)
      if (!put(i, value[i])) return std::unexpected(expected);
    return std::optional<HandTo>(to);
  }
  if (!value.is_object()) return std::unexpected(expected);
  static constexpr std::array<std::string_view, 3> kKeys = {"provider", "model", "effort"};
  for (size_t i = 0; i < kKeys.size(); ++i) {
    auto it = value.find(kKeys[i]);
    if (it != value.end() && !put(i, *it)) return std::unexpected(expected);
  }
  return std::optional<HandTo>(to);
}

std::string handoff_request_text(std::string_view language_english) {
  const std::string lang = language_english.empty() ? std::string("English") : std::string(language_english);
  return "[Tollivane] This conversation is being moved to a fresh session. Write the handoff for it, and do "
         "nothing else: no other work, and no tools except reading a file you need to be exact about. Use these "
         "headings: the goal; what is done; the decisions taken and why; what is open or half done; the files that "
         "matter, with their paths; the next step. Write for a session that knows nothing of this conversation, "
         "complete enough that it needs nothing else. Write the prose in " +
         lang +
         "; keep paths, commands, names and code exactly as they are. Begin the reply with one line, `Name: ` and a "
         "short name for the session that takes the work over: two to five words in " +
         lang +
         " that say what the work is, with no count and no word of it continuing anything. Then an empty line, then "
         "the handoff, and nothing else.";
}

std::string handoff_name_make(std::string_view old_name, const std::optional<std::string>& given, bool persian) {
  const std::string old(text_trim(old_name));
  const std::string numbered = name_next_number(old, persian);
  const size_t last_space = numbered.rfind(' ');
  const std::string base = last_space == std::string::npos ? numbered : numbered.substr(0, last_space);
  const std::string tail = last_space == std::string::npos ? std::string() : numbered.substr(last_space);
  if (given) return (*given != base && *given != old) ? *given : numbered;
  std::u32string base32 = utf8_decode(base);
  if (base32.size() <= kHandoffBaseChars) return numbered;
  std::u32string piece = base32.substr(0, kHandoffBaseChars);
  if (size_t sp = piece.rfind(U' '); sp != std::u32string::npos && sp >= kHandoffBaseKeep) piece.resize(sp);
  while (!piece.empty() && is_white_space(piece.back())) piece.pop_back();
  return utf8_encode(piece) + "\u2026" + tail;
}

WrittenHandoff handoff_text_read(std::string_view text) {
  std::u32string all = utf8_decode(text);
  size_t start = 0;
  while (start < all.size() && is_white_space(all[start])) ++start;
  std::u32string_view rest(all);
  rest.remove_prefix(start);
  const size_t nl = rest.find(U'\n');
  std::u32string_view first = nl == std::u32string_view::npos ? rest : rest.substr(0, nl);
  std::u32string_view remainder = nl == std::u32string_view::npos ? std::u32string_view() : rest.substr(nl + 1);
  std::u32string line = handoff_strip_ends(handoff_trim32(first), U"#*_` ", false);
  std::optional<std::u32string> after;
  if (line.size() >= 5 && ascii_lower(utf8_encode(line.substr(0, 4))) == "name" && line[4] == U':') {
    after = line.substr(5);
  } else if (line.size() >= 4 && line.substr(0, 4) == U"\u0646\u0627\u0645:") {
    after = line.substr(4);
  }
  WrittenHandoff out;
  if (after) {
    std::u32string name = handoff_strip_ends(*after, U"\"'*,._`\u00AB\u00BB\u060C", true);
    std::u32string one;
    size_t words = name.empty() ? 0 : 1;
    for (size_t i = 0; i < name.size(); ++i) {
      if (is_white_space(name[i])) {
        if (!one.empty() && one.back() != U' ') {
          one.push_back(U' ');
          ++words;
        }
        continue;
      }
      one.push_back(name[i]);
    }
    if (!one.empty() && words <= kHandoffNameWords && one.size() <= kHandoffNameChars) out.name = utf8_encode(one);
    out.body = utf8_encode(handoff_trim32(remainder));
  } else {
    out.body = utf8_encode(handoff_trim32(rest));
  }
  return out;
}

Options handoff_options(const Options& old, const std::optional<HandTo>& to) {
  if (!to) return old;
  const std::string old_provider = handoff_provider_of(old);
  const std::string provider = handoff_trimmed(to->provider);
  if (!provider.empty() && provider != old_provider) {
    Options o;
    o.provider = provider;
    o.model = handoff_set(to->model);
    o.effort = handoff_set(to->effort);
    o.limits = old.limits;
    static constexpr std::array<std::string_view, 3> kHomes = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GROK_HOME"};
    for (const auto& entry : old.env)
      if (!one_of(kHomes, entry.first)) o.env.push_back(entry);
    return o;
  }
  Options o = old;
  if (auto m = handoff_set(to->model)) o.model = m;
  if (auto e = handoff_set(to->effort)) o.effort = e;
  return o;
}

std::string handoff_first_prompt(std::string_view studio_language, std::string_view old_name, std::string_view body) {
  std::string header;
  if (studio_language == "ja") {
    header = std::string("[Tollivane] このセッションは、セッション「") + std::string(old_name) +
             "」の作業を引き継ぎます。以下の引き継ぎメモを読み、記載されているファイルを必要に応じて開いてから、"
             "最初に行う作業を数行で説明してください。ユーザーの確認を得るまで、作業を開始しないでください。";
  } else {
    header = "[Tollivane] This session continues the session \"" + std::string(old_name) +
             "\". Read the handoff below, open the files it names as far as you need, and then say in a few lines "
             "what you will do first. Do not start the work before the person confirms.";
  }
  return header + "\n\n---\n\n" + std::string(body);
}

void handoff_to_new_session(EngineContext& ctx, int64_t run_id, const std::string& cwd, const Options& options,
                            const std::string& native_id, bool succeeded, std::string_view text) {
  // 1: the entry is used once, whatever the outcome.
  std::optional<HandTo> to;
  if (ctx.runs) {
    std::lock_guard g(ctx.runs->handoffs_lock);
    if (auto it = ctx.runs->handoffs.find(run_id); it != ctx.runs->handoffs.end()) {
      to = it->second;
      ctx.runs->handoffs.erase(it);
    }
  }
  // 2, 3
  const std::string old_provider = handoff_provider_of(options);
  const Options next = handoff_options(options, to);
  const std::string new_provider = handoff_provider_of(next);
  // 4
  const WrittenHandoff written = handoff_text_read(text);
  // 5
  if (!succeeded) {
    handoff_failed_record(ctx, run_id,
                          "the session could not write the handoff: " + retry_text_squeeze(text, kHandoffWhyChars));
    return;
  }
  // 6
  if (written.body.empty()) {
    handoff_failed_record(ctx, run_id, "the session wrote no handoff");
    return;
  }
  // 7
  auto old = run_get(*ctx.db, run_id);
  if (!old || !*old) {
    handoff_failed_record(ctx, run_id, "the session is not known any more");
    return;
  }
  const std::string old_name = (*old)->name;
  // 8, 9
  const std::string name = handoff_name_make(old_name, written.name, false);
  auto started = run_start_by_provider(ctx, cwd, name, next);
  if (!started) {
    handoff_failed_record(ctx, run_id, "the new session could not be started: " + run_error_text(started.error()));
    return;
  }
  const int64_t new_id = *started;
  // 10
  (void)run_mark_name_made(*ctx.db, new_id);
  // 11, 12
  const std::string first = handoff_first_prompt(studio_lang(*ctx.db), old_name, written.body);
  const std::string prompt_id = uuid_v4_text();
  if (auto sent = run_send_prompt(ctx, new_id, prompt_id, first, {}); !sent) {
    (void)run_close(ctx, new_id);
    handoff_failed_record(ctx, run_id,
                          "the handoff could not be given to the new session: " + run_error_text(sent.error()));
    return;
  }
  // 13
  Json to_body = Json::object();
  to_body["run"] = new_id;
  to_body["name"] = name;
  Json from_body = Json::object();
  from_body["run"] = run_id;
  from_body["native"] = native_id;
  from_body["name"] = old_name;
  from_body["prompt_id"] = prompt_id;
  if (new_provider != old_provider) {
    to_body["provider"] = new_provider;
    from_body["provider"] = old_provider;
  }
  run_event_note(*ctx.db, run_id, "handoff_to", std::nullopt, to_body);
  run_event_note(*ctx.db, new_id, "handoff_from", std::nullopt, from_body);
  // 14
  run_changed_notify(ctx, new_id);
  run_changed_notify(ctx, run_id);
}

std::expected<void, Refused> handoff_cmd(EngineContext& ctx, int64_t run_id, const Json& to_arg) {
  auto read = hand_to_read(to_arg);
  if (!read) return std::unexpected(Refused::bad_request(read.error()));
  const std::optional<HandTo>& to = *read;
  if (to && to->provider) {
    static constexpr std::array<std::string_view, 3> kPrograms = {"grok", "codex", "claude"};
    const std::string provider(text_trim(*to->provider));
    if (!one_of(kPrograms, provider)) return std::unexpected(refused::NotYetBuilt{"continuing with " + provider});
  }
  if (!ctx.runs) return std::unexpected(Refused(refused::RunGone{run_id}));
  RunRegistries& runs = *ctx.runs;
  {
    std::lock_guard g(runs.handoffs_lock);
    if (to) {
      runs.handoffs.insert_or_assign(run_id, *to);
    } else {
      runs.handoffs.erase(run_id);
    }
  }
  // The live run's mark and whether it is busy, each under the handle's own lock.
  auto found = live_run_get(runs, run_id);
  if (!found) return std::unexpected(found.error());
  LiveRun& live = **found;
  const TurnState t = live.turn_state();
  if (t.turn || t.busy || t.prompts_waiting) return std::unexpected(Refused(refused::Busy{}));
  const std::string prompt_id = uuid_v4_text();
  {
    std::lock_guard g(live.status_lock);
    if (live.handoff.has_value()) return {};
    live.handoff = prompt_id;
  }
  const auto language = reply_language(*ctx.db);
  const std::string request = handoff_request_text(language ? language->english : std::string());
  if (auto sent = run_send_prompt(ctx, run_id, prompt_id, request, {}); !sent) {
    std::lock_guard g(live.status_lock);
    if (live.handoff == std::optional<std::string>(prompt_id)) live.handoff.reset();
    return std::unexpected(sent.error());
  }
  Json body = Json::object();
  body["prompt_id"] = prompt_id;
  run_event_note(*ctx.db, run_id, "handoff_asked", std::nullopt, body);
  run_changed_notify(ctx, run_id);
  return {};
}

}  // namespace tv
