// Checked facts of a permission request.
#include "engine/explain/facts.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/check.h"
#include "engine/permit/shell/parser.h"
#include "engine/permit/shell/written.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFolderCountMost = 10000;

struct FactTexts {
  std::string_view files_deleted, folder_counted, folder_too_many, nothing_to_delete, works_outside, network,
      cannot_undo, other_session, this_session;
};

constexpr FactTexts kEnglishFacts = {
    "It deletes {what} for good: a file deleted this way does not go to the Recycle Bin or the Trash and cannot be "
    "brought back.",
    "It deletes the folder {what} with everything in it ({n} files), for good.",
    "It deletes the folder {what} with everything in it (more than 10,000 files), for good.",
    "{what} is not there now, so there is nothing to delete.",
    "It works outside the project's folder: {where}.",
    "It connects to the internet or to another computer ({how}).",
    "What it does cannot be undone.",
    "Another session, \"{session}\", wrote {name} at {time}.",
    "This same session wrote {name} itself, at {time}.",
};

constexpr FactTexts kJapaneseFacts = {
    "{what}を完全に削除します。この方法で削除したファイルはごみ箱に入らず、元に戻せません。",
    "フォルダー{what}を中身ごと（ファイル{n}個）完全に削除します。",
    "フォルダー{what}を中身ごと（ファイル1万個以上）完全に削除します。",
    "{what}は現在存在しないため、削除するものはありません。",
    "プロジェクトのフォルダーの外で作業します: {where}",
    "インターネットまたは別のコンピューターに接続します（{how}）。",
    "この操作は元に戻せません。",
    "{name}は、別のセッション「{session}」が{time}に書いたファイルです。",
    "{name}は、このセッション自身が{time}に書いたファイルです。",
};

constexpr std::array<std::string_view, 19> kNetworkPrograms = {
    "nc",   "xh",    "iwr",   "irm",   "ssh",    "scp",    "ftp",  "curl",        "wget",      "sftp",
    "ncat", "http",  "rsync", "https", "telnet", "send-mailmessage", "invoke-webrequest", "invoke-restmethod",
    "start-bitstransfer"};

struct NetworkSubcommands {
  std::string_view program;
  std::vector<std::string_view> subcommands;
};

const std::vector<NetworkSubcommands>& network_subcommands() {
  static const std::vector<NetworkSubcommands> table = {
      {"git", {"push", "pull", "fetch", "clone", "ls-remote", "submodule"}},
      {"npm", {"publish", "install", "i", "ci", "update", "login"}},
      {"pnpm", {"publish", "install", "i", "add", "update"}},
      {"yarn", {"publish", "add", "install"}},
      {"pip", {"install", "download"}},
      {"pip3", {"install", "download"}},
      {"cargo", {"publish", "install", "login"}},
      {"gh", {"pr", "issue", "release", "repo", "api", "workflow", "run", "gist"}},
      {"docker", {"push", "pull", "login"}},
      {"vercel", {"deploy", "--prod"}},
  };
  return table;
}

bool plain_folder_at(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(st);
}

bool exists_no_follow(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

void keep_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

std::vector<std::string> display_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(path_display_name(p));
  return out;
}

std::string program_of_word(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  if (const size_t slash = word.find_last_of("/\\"); slash != std::string_view::npos) word = word.substr(slash + 1);
  std::string name = unicode_lower(word);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::string time_text(int64_t written_ms, const FactsClock& clock) {
  using namespace std::chrono;
  const auto offset = minutes(clock.offset_minutes);
  const auto local = sys_time<milliseconds>(milliseconds(written_ms)) + offset;
  const auto today = floor<days>(sys_time<milliseconds>(milliseconds(clock.now_ms)) + offset);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<minutes>(local - day));
  char buf[32];
  if (day == today) {
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  }
  return buf;
}

void writer_facts(Db& db, const ExplainRequest& request, const std::vector<std::string>& paths,
                  const FactTexts& texts, const FactsClock& clock, std::vector<std::string>& facts) {
  std::vector<std::string> seen;
  for (const std::string& path : paths) {
    const std::string key = project_path_key(path);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    std::string provider, native_id, title, ts;
    {
      auto row = db.lock()->one(
          "SELECT s.provider, s.native_id, coalesce(nullif(s.title_user, ''), nullif(s.title_native, ''), "
          "substr(s.first_prompt, 1, 60), ''), coalesce(w.ts, '') FROM file_writes w JOIN sessions s ON s.id = "
          "w.session_id\n             WHERE w.path_key = ?1 AND coalesce(w.ts, '') <> '' ORDER BY w.ts DESC LIMIT 1",
          [&](const Stmt& st) {
            provider = st.text(0);
            native_id = st.text(1);
            title = st.text(2);
            ts = st.text(3);
            return true;
          },
          key);
      if (!row || !*row) continue;
    }
    const std::optional<int64_t> at = rfc3339_ms(ts);
    if (!at) continue;
    const std::string when = time_text(*at, clock);
    const std::string name = path_display_name(path);
    if (!request.native_id.empty() && provider == request.provider && native_id == request.native_id) {
      facts.push_back(text_fill_placeholders(texts.this_session, {{"name", name}, {"time", when}}));
      continue;
    }
    std::u32string chars = utf8_decode(text_trim(title));
    if (chars.size() > 60) chars.resize(60);
    std::string session = utf8_encode(chars);
    if (session.empty()) session = native_id.substr(0, 8);
    facts.push_back(
        text_fill_placeholders(texts.other_session, {{"session", session}, {"name", name}, {"time", when}}));
  }
}

}  // namespace

std::optional<int64_t> rfc3339_ms(std::string_view text) {
  int y, mo, d, h, mi, s;
  char t;
  int used = 0;
  const std::string str(text);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &t, &h, &mi, &s, &used) != 7) return std::nullopt;
  if (t != 'T' && t != 't' && t != ' ') return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::string_view rest = std::string_view(str).substr(static_cast<size_t>(used));
  int64_t ms = 0;
  if (rest.starts_with('.')) {
    size_t k = 1;
    int64_t scale = 100;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') {
      ms += (rest[k] - '0') * scale;
      scale /= 10;
      ++k;
    }
    if (k == 1) return std::nullopt;
    rest.remove_prefix(k);
  }
  int offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - minutes(offset);
  return duration_cast<milliseconds>(tp.time_since_epoch()).count() + ms;
}

std::optional<std::string> explain_command_text(const ExplainRequest& request) {
  if (request.tool != "Bash" && request.tool != "PowerShell") return std::nullopt;
  if (!request.input.is_object()) return std::nullopt;
  auto it = request.input.find("command");
  if (it == request.input.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text_trim(text).empty()) return std::nullopt;
  return text;
}

std::optional<uint64_t> folder_file_count(const std::string& folder, uint64_t most) {
  uint64_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const fs::file_status st = it->symlink_status(type_ec);
    if (type_ec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    if (++count > most) return std::nullopt;
  }
  return count;
}

std::vector<std::string> explain_facts(Db& db, const ExplainRequest& request, std::string_view lang,
                                       const FactsClock& clock) {
  const FactTexts& texts = lang == "ja" ? kJapaneseFacts : kEnglishFacts;
  std::vector<std::string> facts;
  std::vector<std::string> writer_paths;
  try {
    if (const std::optional<std::string> command = explain_command_text(request)) {
      const bool powershell = request.tool == "PowerShell";
      const std::string& folder = request.project.project_folder;
      const std::vector<std::string> deleted = shell_deleted_paths(*command, powershell, folder);
      std::vector<std::string> files, folders, absent;
      for (const std::string& p : deleted) {
        if (plain_folder_at(p)) {
          folders.push_back(p);
        } else if (exists_no_follow(p)) {
          files.push_back(p);
        } else {
          absent.push_back(p);
        }
      }
      if (!files.empty())
        facts.push_back(text_fill_placeholders(texts.files_deleted, {{"what", list_join_more(lang, display_names(files))}}));
      for (const std::string& f : folders) {
        const std::optional<uint64_t> n = folder_file_count(f, kFolderCountMost);
        const std::string what = path_display_name(f);
        facts.push_back(n ? text_fill_placeholders(texts.folder_counted, {{"what", what}, {"n", std::to_string(*n)}})
                          : text_fill_placeholders(texts.folder_too_many, {{"what", what}}));
      }
      if (!absent.empty())
        facts.push_back(
            text_fill_placeholders(texts.nothing_to_delete, {{"what", list_join_more(lang, display_names(absent))}}));

      const ShellVerdict verdict = shell_command_findings(
          *command, request.project, powershell ? ShellDialect::powershell : ShellDialect::bash);
      std::vector<std::string> places;
      for (const std::string& noted : verdict.noted_paths) {
        std::string place = noted;
        if (!plain_folder_at(noted)) {
          const fs::path parent = fs::path(noted).parent_path();
          place = fs::path(noted).has_parent_path() ? parent.string() : noted;
        }
        keep_once(places, path_clean(place));
      }
      if (!places.empty())
        facts.push_back(text_fill_placeholders(texts.works_outside, {{"where", list_join_more(lang, places)}}));

      std::vector<std::string> items;
      for (const ShellCommand& c :
           shell_script_commands(*command, powershell ? ShellDialect::powershell : ShellDialect::bash)) {
        if (c.words.empty()) continue;
        const std::string program = program_of_word(c.words[0].text);
        const std::string second = c.words.size() > 1 ? unicode_lower(c.words[1].text) : std::string();
        if (one_of(kNetworkPrograms, program)) {
          keep_once(items, program);
          continue;
        }
        for (const NetworkSubcommands& row : network_subcommands()) {
          if (row.program != program || c.words.size() < 2) continue;
          if (std::find(row.subcommands.begin(), row.subcommands.end(), second) != row.subcommands.end())
            keep_once(items, program + " " + second);
        }
      }
      if (!items.empty()) facts.push_back(text_fill_placeholders(texts.network, {{"how", list_join_more(lang, items)}}));
      if (request.kind == PermitKind::destructive && facts.empty()) facts.emplace_back(texts.cannot_undo);
      writer_paths = deleted;
      for (std::string& p : shell_written_paths(*command, powershell, folder)) writer_paths.push_back(std::move(p));
    } else if (request.input.is_object()) {
      for (const char* key : {"file_path", "notebook_path"}) {
        auto it = request.input.find(key);
        if (it == request.input.end() || !it->is_string()) continue;
        std::string p = it->get<std::string>();
        if (text_trim(p).empty()) continue;
        if (!fs::path(p).is_absolute()) p = (fs::path(request.project.project_folder) / p).string();
        writer_paths.push_back(std::move(p));
      }
    }
    writer_facts(db, request, writer_paths, texts, clock, facts);
  } catch (const std::exception&) {
    // A fact that cannot be made is left out; the ones made so far stand.
  }
  return facts;
}

}  // namespace tv
