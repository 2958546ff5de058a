// Finding the agent programs on this computer.
#include "engine/agents/finders.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/base/text.h"
#include "engine/proc/start.h"
#include "engine/store/settings.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace tv {

namespace fs = std::filesystem;

namespace {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// An .npmrc larger than this is not a settings file anyone wrote by hand.
constexpr std::streamsize kNpmrcMost = 1 << 20;

bool absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string joined(std::string base, std::initializer_list<std::string_view> segments) {
  for (std::string_view s : segments) {
    if (base.empty() || base.back() != '/') base += '/';
    base += s;
  }
  return base;
}

// Two paths are one when their components are equal: "//" and "/./" add none, and a
// trailing "/" changes nothing.
std::string path_key(std::string_view path) {
  std::string key = absolute(path) ? "/" : "";
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    i = slash + 1;
  }
  return key;
}

// A program the search may take: a regular file, links followed, that the user may run.
bool runnable_file(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec)) || ec) return false;
  return platform::file_executable(path);
}

std::vector<std::string> known_places(const CliSearchContext& c) {
  std::vector<std::string> places;
  if (c.home) {
    for (auto segments : {std::initializer_list<std::string_view>{".local", "bin"},
                          {".claude", "local"},
                          {".claude", "bin"},
                          {".grok", "bin"},
                          {".bun", "bin"},
                          {".volta", "bin"},
                          {".cargo", "bin"}})
      places.push_back(joined(*c.home, segments));
  }
  if (c.npm_prefix) places.push_back(joined(*c.npm_prefix, {"bin"}));
  if (c.home) places.push_back(joined(*c.home, {".npm-global", "bin"}));
  if (c.nvm_dir)
    for (const auto& node : subfolders_newest_first(joined(*c.nvm_dir, {"versions", "node"})))
      places.push_back(joined(node, {"bin"}));
  if (c.data_home) {
    places.push_back(joined(*c.data_home, {"fnm", "aliases", "default", "bin"}));
    places.push_back(joined(*c.data_home, {"pnpm"}));
    places.push_back(joined(*c.data_home, {"mise", "shims"}));
  }
  places.insert(places.end(), c.system_bins.begin(), c.system_bins.end());
  for (const auto& home : c.tool_homes) {
    places.push_back(home);
    places.push_back(joined(home, {"bin"}));
  }
  return places;
}

std::optional<std::string> file_head_read(const std::string& path, std::streamsize most) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(most), '\0');
  in.read(text.data(), most);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::optional<std::string> setting_path(Db& db, std::string_view key) {
  auto value = settings_get(db, key);
  if (!value || !*value || text_trim(**value).empty()) return std::nullopt;
  return **value;  // untrimmed: the path is taken as the person wrote it
}

}  // namespace

std::string_view agent_program_name(AgentProgram program) {
  switch (program) {
    case AgentProgram::claude: return "claude";
    case AgentProgram::codex: return "codex";
    case AgentProgram::grok: return "grok";
  }
  return "claude";
}

std::string_view agent_program_label(AgentProgram program) {
  switch (program) {
    case AgentProgram::claude: return "Claude Code";
    case AgentProgram::codex: return "Codex";
    case AgentProgram::grok: return "Grok";
  }
  return "Claude Code";
}

std::optional<AgentProgram> agent_program_from_name(std::string_view name) {
  if (name == "claude") return AgentProgram::claude;
  if (name == "codex") return AgentProgram::codex;
  if (name == "grok") return AgentProgram::grok;
  return std::nullopt;
}

std::optional<std::string> env_list_get(const EnvList& entries, std::string_view name) {
  for (const auto& [n, v] : entries)
    if (n == name) return v.empty() ? std::nullopt : std::optional<std::string>(v);
  return std::nullopt;
}

std::optional<std::string> folder_program_find(const std::string& folder, std::string_view base) {
  std::string candidate = joined(folder, {base});
  if (runnable_file(candidate)) return candidate;
  return std::nullopt;
}

std::vector<std::string> subfolders_newest_first(const std::string& folder) {
  struct Sub {
    std::string path;
    std::optional<fs::file_time_type> time;
  };
  std::vector<Sub> subs;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!fs::is_directory(fs::status(it->path(), entry_ec)) || entry_ec) continue;
    Sub sub{it->path().string(), std::nullopt};
    auto time = fs::last_write_time(it->path(), entry_ec);
    if (!entry_ec) sub.time = time;
    subs.push_back(std::move(sub));
  }
  // Oldest first (an unreadable time older than any), stable, then reversed.
  std::stable_sort(subs.begin(), subs.end(), [](const Sub& a, const Sub& b) {
    if (!a.time || !b.time) return !a.time && b.time;
    return *a.time < *b.time;
  });
  std::vector<std::string> out;
  for (auto s = subs.rbegin(); s != subs.rend(); ++s) out.push_back(std::move(s->path));
  return out;
}

std::optional<std::string> npmrc_prefix(std::string_view npmrc, const std::optional<std::string>& home) {
  std::optional<std::string> prefix;
  std::istringstream lines{std::string(npmrc)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = text_trim(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos || text_trim(l.substr(0, eq)) != "prefix") continue;
    std::string value(text_trim(l.substr(eq + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (home) {
      if (value.starts_with("~/")) value = *home + value.substr(1);
      if (value.starts_with("${HOME}")) value = *home + value.substr(7);
    }
    prefix = value;  // a later line wins, as npm reads it
  }
  if (!prefix || !absolute(*prefix)) return std::nullopt;
  return prefix;
}

CliSearchContext cli_search_context_current() {
  auto user = process_user_environment();
  EnvList env = user ? *user : platform::environment_pairs();
  CliSearchContext c;
  if (auto path = env_list_get(env, "PATH")) {
    std::string_view rest = *path;
    while (true) {
      size_t colon = rest.find(':');
      c.path.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  c.home = env_list_get(env, "HOME");
  if (!c.home) c.home = platform::home_dir();
  if (c.home && !absolute(*c.home)) c.home.reset();

  auto data_home = env_list_get(env, "XDG_DATA_HOME");
  if (data_home && absolute(*data_home))
    c.data_home = data_home;
  else if (c.home)
    c.data_home = joined(*c.home, {".local", "share"});

  c.npm_prefix = env_list_get(env, "NPM_CONFIG_PREFIX");
  if (!c.npm_prefix) c.npm_prefix = env_list_get(env, "npm_config_prefix");
  if (!c.npm_prefix && c.home)
    if (auto rc = file_head_read(joined(*c.home, {".npmrc"}), kNpmrcMost)) c.npm_prefix = npmrc_prefix(*rc, c.home);

  c.nvm_dir = env_list_get(env, "NVM_DIR");
  if (!c.nvm_dir && c.home) c.nvm_dir = joined(*c.home, {".nvm"});

  for (const char* name : {"NVM_BIN", "VOLTA_HOME", "BUN_INSTALL", "PNPM_HOME", "FNM_MULTISHELL_PATH", "N_PREFIX"})
    if (auto v = env_list_get(env, name)) c.tool_homes.push_back(*v);
  c.system_bins = {"/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin"};
  return c;
}

CliSearch agent_cli_search(const CliSearchContext& context, AgentProgram program,
                           const std::optional<std::string>& configured) {
  CliSearch out;
  std::vector<std::string> keys;
  auto listed = [&](const std::string& path) {
    return std::find(keys.begin(), keys.end(), path_key(path)) != keys.end();
  };
  auto list = [&](const std::string& path) {
    out.looked_in.push_back(path);
    keys.push_back(path_key(path));
  };

  if (configured) {
    list(*configured);
    if (runnable_file(*configured)) {
      out.found = *configured;
      out.found_by = "user";
      return out;
    }
  }

  const std::string_view base = agent_program_name(program);
  auto walk = [&](const std::vector<std::string>& folders, const char* by) {
    for (const auto& folder : folders) {
      // An empty or relative entry names a folder relative to wherever the engine happens
      // to run; a file there must never pass for an agent program.
      if (!absolute(folder) || listed(folder)) continue;
      list(folder);
      if (auto hit = folder_program_find(folder, base)) {
        out.found = *hit;
        out.found_by = by;
        return true;
      }
    }
    return false;
  };
  if (walk(context.path, "path")) return out;
  walk(known_places(context), "known");
  return out;
}

CliSearch agent_cli_find(AgentProgram program, const std::optional<std::string>& configured) {
  return agent_cli_search(cli_search_context_current(), program, configured);
}

Refused cli_missing_refusal(AgentProgram program, const CliSearch& search) {
  return refused::CliMissing{search.looked_in, std::string(agent_program_label(program))};
}

Result<std::string> claude_cli_path(Db& db) {
  auto search = agent_cli_find(AgentProgram::claude, setting_path(db, "cli.claude.path"));
  if (!search.found) return fail("Claude Code was not found");
  return *search.found;
}

std::optional<std::string> codex_cli_path(Db& db) {
  return agent_cli_find(AgentProgram::codex, setting_path(db, "cli.codex.path")).found;
}

std::optional<std::string> grok_cli_path(Db& db) {
  return agent_cli_find(AgentProgram::grok, setting_path(db, "cli.grok.path")).found;
}

std::optional<std::string> cli_find_for(Db& db, std::string_view name) {
  if (name == "claude") {
    auto path = claude_cli_path(db);
    return path ? std::optional<std::string>(*path) : std::nullopt;
  }
  if (name == "codex") return codex_cli_path(db);
  if (name == "grok") return grok_cli_path(db);
  return std::nullopt;
}

Result<std::string> agent_cli_path(Db& db, std::string_view name) {
  if (name == "claude") return claude_cli_path(db);
  if (name == "codex") {
    if (auto path = codex_cli_path(db)) return *path;
    return fail("Codex was not found on this computer");
  }
  if (name == "grok") {
    if (auto path = grok_cli_path(db)) return *path;
    return fail("Grok was not found on this computer");
  }
  return fail("no CLI named ", name);
}

CliSearch ProgramFinders::find(AgentProgram program, const std::optional<std::string>& configured) const {
  return agent_cli_find(program, configured);
}

std::shared_ptr<ProgramFinders> program_finders_new() { return std::make_shared<ProgramFinders>(); }

}  // namespace tv
