// Run start options, the live-run argument, and the dispatch to the agent programs' starters.
#include "engine/run/start.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include "engine/base/args.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/proc/child.h"
#include "engine/run/checks.h"

namespace tv {

namespace fs = std::filesystem;

namespace {

// ---- reading Options ----

// Each reader fails on a value of the wrong JSON type; the caller then drops everything.
bool text_read(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool account_read(const Json& v, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto n = json_int64(v);
  if (!n) return false;
  out = *n;
  return true;
}

bool env_read(const Json& v, std::vector<std::pair<std::string, std::string>>& out) {
  if (!v.is_array()) return false;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Json& e : v) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) return false;
    pairs.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  out = std::move(pairs);
  return true;
}

bool limits_read(const Json& v, std::optional<RunLimits>& out) {
  auto limits = run_limits_parse(v);
  if (!limits) return false;
  out = *limits;
  return true;
}

// The fields in their declared order, which is also the order of the array form.
constexpr std::array<const char*, 8> kOptionNames = {"model",   "effort",  "speed",    "permission_mode",
                                                      "env",     "account", "provider", "limits"};

bool option_read(Options& o, size_t index, const Json& v) {
  switch (index) {
    case 0: return text_read(v, o.model);
    case 1: return text_read(v, o.effort);
    case 2: return text_read(v, o.speed);
    case 3: return text_read(v, o.permission_mode);
    case 4: return env_read(v, o.env);
    case 5: return account_read(v, o.account);
    case 6: return text_read(v, o.provider);
    case 7: return limits_read(v, o.limits);
  }
  return false;
}

// A member given twice cannot reach here: the strict reader of request lines refuses
// duplicate keys before any handler sees the arguments.
std::optional<Options> options_read(const Json& value) {
  Options o;
  if (value.is_null()) return o;
  if (value.is_object()) {
    for (size_t i = 0; i < kOptionNames.size(); ++i) {
      auto it = value.find(kOptionNames[i]);
      if (it != value.end() && !option_read(o, i, *it)) return std::nullopt;
    }
    return o;
  }
  if (value.is_array()) {
    if (value.size() > kOptionNames.size()) return std::nullopt;
    for (size_t i = 0; i < value.size(); ++i)
      if (!option_read(o, i, value[i])) return std::nullopt;
    return o;
  }
  return std::nullopt;
}

// ---- starter slots ----

struct StarterTable {
  std::mutex lock;
  std::map<std::string, RunStarter, std::less<>> slots;  // guarded by lock
};

StarterTable& starter_table() {
  static StarterTable table;
  return table;
}

std::string starter_what(std::string_view name) {
  if (name.ends_with(kWindowStarterSuffix))
    return "starting a " + std::string(name.substr(0, name.size() - kWindowStarterSuffix.size())) +
           " session in a window of its own";
  return "starting a " + std::string(name) + " session";
}

// ---- help-flag cache ----

struct HelpKey {
  std::string program;  // lexically normal form
  uintmax_t size = 0;
  std::optional<int64_t> mtime_ns;
  std::string flag;
  auto operator<=>(const HelpKey&) const = default;
};

struct HelpCache {
  std::mutex lock;
  std::map<HelpKey, bool> known;  // guarded by lock
};

HelpCache& help_cache() {
  static HelpCache cache;
  return cache;
}

HelpKey help_key(const std::string& program, std::string_view flag) {
  HelpKey key{fs::path(program).lexically_normal().string(), 0, std::nullopt, std::string(flag)};
  std::error_code ec;
  auto size = fs::file_size(program, ec);
  if (ec) return key;  // an unreadable file: size 0 and no time
  auto time = fs::last_write_time(program, ec);
  if (ec) return key;
  key.size = size;
  key.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return key;
}

// The help text of the program, or absent when it cannot be run, fails or takes too long.
std::optional<std::string> help_text_run(const std::string& program) {
  // The help text needs no key; none is handed to the program.
  const ChildProgram request{
      .program = program,
      .args = {"--help"},
      .folder = std::string(1, '/'),
      .env = {},
      .env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY", "CODEX_API_KEY", "XAI_API_KEY",
                     "GROK_CODE_XAI_API_KEY"},
  };
  auto child = child_start_in_job(request);
  if (!child) return std::nullopt;
  child->input.close();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  std::optional<ChildMessage::End> end;
  while (auto message = child->lines.recv_until(deadline)) {
    if (auto* line = std::get_if<ChildMessage::Line>(&message->value)) {
      if (line->stream != kStdout) continue;
      text += line->text;
      text += '\n';
    } else {
      end = std::get<ChildMessage::End>(message->value);
      if (end->drained) break;
    }
  }
  if (!end || !end->exit_known || end->exit_code != 0) return std::nullopt;
  return text;
}

bool flag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Options run_options_parse(const Json& args) {
  static const Json kNull;
  const Json* options = &kNull;
  if (args.is_object()) {
    auto it = args.find("options");
    if (it != args.end()) options = &*it;
  }
  return options_read(*options).value_or(Options{});
}

Json run_options_stored(const Options& o) {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["model"] = text(o.model);
  out["effort"] = text(o.effort);
  out["speed"] = text(o.speed);
  out["permission_mode"] = text(o.permission_mode);
  out["account"] = o.account ? Json(*o.account) : Json(nullptr);
  out["provider"] = text(o.provider);
  out["limits"] = o.limits ? run_limits_to_json(*o.limits) : Json(nullptr);
  out["helper"] = o.helper ? Json(*o.helper) : Json(nullptr);
  return out;
}

std::optional<Options> run_options_from_stored(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto o = options_read(value);
  if (!o) return std::nullopt;
  if (auto it = value.find("helper"); it != value.end() && !account_read(*it, o->helper)) return std::nullopt;
  return o;
}

int64_t run_id_arg(const Json& args) {
  if (!args.is_object()) return 0;
  auto it = args.find("run");
  if (it == args.end()) return 0;
  return json_int64(*it).value_or(0);
}

RunStarter run_starter_set(std::string_view name, RunStarter starter) {
  auto& table = starter_table();
  std::lock_guard g(table.lock);
  auto it = table.slots.find(name);
  if (it == table.slots.end()) it = table.slots.emplace(std::string(name), RunStarter()).first;
  return std::exchange(it->second, std::move(starter));
}

RunStarter run_starter_get(std::string_view name) {
  {
    auto& table = starter_table();
    std::lock_guard g(table.lock);
    if (auto it = table.slots.find(name); it != table.slots.end() && it->second) return it->second;
  }
  return [what = starter_what(name)](EngineContext&, const std::string&, const std::string&,
                                     const std::optional<std::string>&,
                                     const Options&) -> std::expected<int64_t, RunError> {
    return std::unexpected(Refused::not_yet_built(what));
  };
}

bool run_starter_filled(std::string_view name) {
  auto& table = starter_table();
  std::lock_guard g(table.lock);
  auto it = table.slots.find(name);
  return it != table.slots.end() && it->second;
}

std::string run_starter_slot(EngineContext& ctx, std::string_view program) {
  std::string window = std::string(program) + std::string(kWindowStarterSuffix);
  if (program_runs_in_window(ctx, program) && run_starter_filled(window)) return window;
  return std::string(program);
}

std::expected<int64_t, RunError> run_start_by_provider(EngineContext& ctx, const std::string& folder,
                                                        const std::string& name, const Options& options) {
  std::string trimmed(text_trim(name));
  if (trimmed.empty()) return std::unexpected(RunError(refused::NameNeeded{}));
  if (text_has_control(trimmed)) return std::unexpected(RunError(Refused::bad_request("`name` may not hold a control character")));
  // The folder is checked and recorded in its normal form: the one the program runs in.
  auto normal = folder_path_normal(text_trim(folder), "folder");
  if (!normal) {
    if (text_has_control(folder)) return std::unexpected(RunError(Refused::bad_request(normal.error().reason)));
    return std::unexpected(RunError(refused::FolderMissing{folder}));
  }
  if (auto mode = permission_mode_check(options.permission_mode); !mode) return std::unexpected(mode.error());

  const std::string program = options.provider.value_or("claude");
  // A window slot is chosen by the person's setting, never named by the request.
  if (program.ends_with(kWindowStarterSuffix))
    return std::unexpected(Refused::not_yet_built("starting a " + program + " session"));
  const std::string slot = run_starter_slot(ctx, program);

  // No lock is held while the starter runs: a start takes seconds.
  return run_starter_get(slot)(ctx, *normal, trimmed, std::nullopt, options);
}

bool help_text_names_flag(std::string_view text, std::string_view flag) {
  size_t i = 0;
  while (i < text.size()) {
    if (!flag_char(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && flag_char(text[i])) ++i;
    if (text.substr(start, i - start) == flag) return true;
  }
  return false;
}

std::optional<bool> claude_help_has_flag(const std::string& program, std::string_view flag) {
  HelpKey key = help_key(program, flag);
  auto& cache = help_cache();
  {
    std::lock_guard g(cache.lock);
    if (auto it = cache.known.find(key); it != cache.known.end()) return it->second;
  }
  // Not under the lock: two starts may both ask, which costs one more run and nothing else.
  auto text = help_text_run(program);
  if (!text) return std::nullopt;
  bool known = help_text_names_flag(*text, flag);
  std::lock_guard g(cache.lock);
  cache.known.insert_or_assign(std::move(key), known);
  return known;
}

}  // namespace tv
