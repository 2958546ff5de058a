// Delivered memory removal and instruction-file changes. See memory_strip.h.
#include "engine/sessions/memory_strip.h"

#include "engine/base/files.h"
#include "engine/sessions/instr_changes.h"
#include "engine/sessions/records.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"

namespace tv {

namespace {

constexpr std::string_view kMemoryClose = "</tollivane-project-memory>\n\n";
constexpr int64_t kInstrWindowSeconds = 599;

std::string_view strip_trailing_ellipsis(std::string_view s) {
  constexpr std::string_view kEllipsis = "\u2026";
  while (s.ends_with(kEllipsis)) s.remove_suffix(kEllipsis.size());
  return s;
}

size_t strip_char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The delivered prompt P matches what followed the block.
bool strip_prompt_matches(std::string_view whole, std::string_view rest, std::string_view prompt) {
  if (rest == prompt) return true;
  if (rest.size() > prompt.size() && rest.starts_with(prompt) && rest[prompt.size()] == '\n') return true;
  if (strip_char_count(whole) == 20001 && rest.ends_with("\u2026")) {
    return prompt.starts_with(strip_trailing_ellipsis(rest));
  }
  return false;
}

void strip_prompt_follow(std::optional<std::string>& prompt, const std::string& whole, const std::string& rest) {
  if (!prompt) return;
  if (*prompt == whole) {
    *prompt = text_cut_chars(rest, 4000);
    return;
  }
  std::string_view kept = strip_trailing_ellipsis(*prompt);
  if (!kept.empty() && std::string_view(whole).starts_with(kept)) *prompt = text_cut_chars(rest, 4000);
}

}  // namespace

void memory_prefix_strip(Conn& c, LogMessage& message, std::string_view provider, std::string_view native_id,
                         ParsedSessionLog& log) {
  const std::string whole = message.text;
  size_t close = whole.find(kMemoryClose);
  if (close == std::string::npos) return;
  const std::string prefix = whole.substr(0, close + kMemoryClose.size());
  const std::string rest = whole.substr(prefix.size());
  const std::string hash = sha256_hex(prefix);
  bool proved = false;
  // A failed read proves nothing: the text stays as it is.
  (void)c.each(
      "SELECT d.prefix_hash,p.text FROM memory_deliveries d JOIN runs r ON r.id=d.run_id "
      "JOIN prompts p ON p.id=d.prompt_id WHERE r.provider=?1 AND r.native_id=?2",
      [&](const Stmt& row) {
        proved = row.text(0) == hash && strip_prompt_matches(whole, rest, row.text(1));
        return !proved;
      },
      provider, native_id);
  if (!proved) return;
  strip_prompt_follow(log.first_prompt, whole, rest);
  strip_prompt_follow(log.last_prompt, whole, rest);
  message.text = text_cut_chars(rest, 20000);
}

Result<void> instr_changes_from_writes(Conn& c, const std::optional<std::string>& claude_dir,
                                       std::string_view session_id, const std::vector<LogToolResult>& results,
                                       int64_t now_ms) {
  const std::string native(session_id.substr(std::min(session_id.size(), session_id.find(':') + 1)));
  std::optional<std::string_view> folder;
  if (claude_dir) folder = *claude_dir;
  for (const auto& result : results) {
    if (result.failed || result.call_id.empty()) continue;
    struct Write {
      std::string path, tool, ts;
    };
    std::vector<Write> writes;
    auto read = c.each(
        "SELECT path, tool, ts FROM file_writes WHERE tool_use_id=?1 AND session_id=?2",
        [&](const Stmt& row) {
          if (!row.is_null(2)) writes.push_back({row.text(0), row.text(1), row.text(2)});
        },
        result.call_id, session_id);
    if (!read) return read;
    for (const auto& w : writes) {
      if (w.ts.empty() || !instr_file_kind(w.path, folder)) continue;
      auto at = rfc3339_to_ms(w.ts);
      if (!at || (now_ms - *at) / 1000 > kInstrWindowSeconds) continue;
      InstrChange change;
      change.path = w.path;
      change.native_id = native;
      change.tool = w.tool;
      change.tool_use_id = result.call_id;
      change.at = w.ts;
      auto snap = c.one(
          "SELECT content FROM instr_snapshots WHERE path_key=?1",
          [&](const Stmt& row) {
            change.before.kind = row.is_null(0) ? InstrBefore::Kind::absent : InstrBefore::Kind::text;
            if (!row.is_null(0)) change.before.bytes = row.text(0);
            return true;
          },
          project_path_key(w.path));
      if (!snap) return std::unexpected(snap.error());
      if (auto r = instr_change_record(c, change); !r) return std::unexpected(r.error());
    }
  }
  return {};
}

}  // namespace tv
