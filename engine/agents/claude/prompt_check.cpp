// Looking for written prompts in Claude Code's session files; see prompt_check.h.
#include "engine/agents/claude/prompt_check.h"
#include "engine/agents/claude/live.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/run/live.h"
#include "engine/sessions/state.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kTailBytes = 16 * 1024 * 1024;
// A queue record may be stamped a little before the prompt was written: the clocks of the
// two programs are read at slightly different moments.
constexpr int64_t kStampSlackMs = 20;

std::optional<int64_t> file_length(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// The bytes of the file from `from` to its end, at most 16 MiB; empty when unreadable.
std::string read_from(const std::string& path, int64_t from) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(from);
  std::string out;
  out.resize(static_cast<size_t>(kTailBytes));
  in.read(out.data(), kTailBytes);
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// The stamp of a queue record, when the line is one.
std::optional<std::optional<int64_t>> queue_record(std::string_view line) {
  if (line.find("\"queue-operation\"") == std::string_view::npos || line.find("\"enqueue\"") == std::string_view::npos)
    return std::nullopt;
  auto parsed = json_parse_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  auto text_is = [&](const char* key, std::string_view want) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!text_is("type", "queue-operation") || !text_is("operation", "enqueue")) return std::nullopt;
  auto stamp = o.find("timestamp");
  if (stamp == o.end() || !stamp->is_string()) return std::optional<int64_t>();
  return rfc3339_to_ms(stamp->get_ref<const std::string&>());
}

}  // namespace

std::vector<std::string> claude_session_files(const std::string& config, const std::string& session) {
  std::vector<std::string> out;
  if (text_trim(config).empty() || text_trim(session).empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(config) / "projects", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec)) continue;
    const std::string path = (it->path() / (session + ".jsonl")).string();
    if (file_length(path)) out.push_back(path);
  }
  return out;
}

std::map<std::string, int64_t> claude_session_file_lengths(const std::string& config, const std::string& session) {
  std::map<std::string, int64_t> out;
  for (const std::string& path : claude_session_files(config, session)) {
    if (auto n = file_length(path)) out[path] = *n;
  }
  return out;
}

PromptLook claude_prompt_look(const std::optional<std::string>& config, const std::string& session,
                              const SentPrompt& prompt) {
  PromptLook look;
  if (!config || text_trim(prompt.id).empty()) return look;
  const bool same_session = prompt.session_id.empty() || prompt.session_id == session;
  const std::string quoted_id = json_dump(Json(prompt.id));
  for (const std::string& path : claude_session_files(*config, session)) {
    const std::optional<int64_t> length = file_length(path);
    if (!length) continue;
    const int64_t tail_start = std::max<int64_t>(0, *length - kTailBytes);
    const std::string tail = read_from(path, tail_start);
    // The whole id as a JSON text, quotes included: an id that merely begins another
    // one, or stands inside some text, is not the prompt.
    if (tail.find(quoted_id) != std::string::npos) look.found = true;
    if (!same_session) continue;
    // Counting starts where the file ended when the prompt was written; a file that has
    // shrunk since was rewritten and tells nothing.
    int64_t from = tail_start;
    bool by_stamp = true;
    if (auto was = prompt.file_lengths.find(path); was != prompt.file_lengths.end()) {
      if (*length < was->second) continue;
      from = std::max(was->second, tail_start);
      by_stamp = false;
    }
    std::string_view rest(tail);
    rest.remove_prefix(std::min<size_t>(rest.size(), static_cast<size_t>(from - tail_start)));
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto record = queue_record(line);
      if (!record || !*record) continue;
      if (by_stamp && **record < prompt.written_ms - kStampSlackMs) continue;
      look.count += 1;
    }
  }
  return look;
}

}  // namespace tv
