// Session search. See search.h.
#include "engine/sessions/search.h"

#include <algorithm>

#include "engine/base/unicode.h"
#include "engine/sessions/records.h"
#include "engine/store/db.h"

namespace tv {

namespace {

// The same folding as the index's (the schema folds the stored side in SQL).
char32_t search_fold_char(char32_t c) {
  switch (c) {
    case 0x0623: case 0x0625: case 0x0671: return 0x0627;
    case 0x0624: return 0x0648;
    case 0x0629: return 0x0647;
    case 0x0643: return 0x06A9;
    case 0x0649: case 0x064A: return 0x06CC;
    default: break;
  }
  if (c >= 0x0660 && c <= 0x0669) return U'0' + (c - 0x0660);
  if (c >= 0x06F0 && c <= 0x06F9) return U'0' + (c - 0x06F0);
  return c;
}

bool search_fold_drops(char32_t c) {
  return c == 0x0640 || c == 0x0670 || c == 0x200C || c == 0x200D || c == 0xFEFF || (c >= 0x064B && c <= 0x065F);
}

}  // namespace

std::string text_fold_for_search(std::string_view text) {
  std::u32string out;
  for (char32_t c : utf8_decode(text)) {
    if (search_fold_drops(c)) continue;
    out.push_back(search_fold_char(c));
  }
  return utf8_encode(unicode_lower(out));
}

std::string search_snippet(std::string_view text, const std::vector<std::string>& terms, uint32_t width) {
  const std::u32string chars = utf8_decode(text);
  const size_t n = chars.size();
  // Each character folded alone; 0 where the fold leaves nothing.
  std::u32string folded(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const std::u32string one = utf8_decode(text_fold_for_search(utf8_encode(std::u32string(1, chars[i]))));
    if (!one.empty()) folded[i] = one.front();
  }
  auto occurs_at = [&](size_t i, const std::u32string& term) {
    size_t matched = 0;
    for (size_t k = i; k < n && matched < term.size(); ++k) {
      if (folded[k] == 0) continue;
      if (folded[k] != term[matched]) return false;
      ++matched;
    }
    return matched == term.size();
  };
  size_t p = 0;
  bool found = false;
  for (const std::string& t : terms) {
    const std::u32string term = utf8_decode(t);
    if (term.empty() || term.size() > n) continue;
    for (size_t i = 0; i < n && !found; ++i) {
      if (occurs_at(i, term)) {
        p = i;
        found = true;
      }
    }
    if (found) break;
  }
  const size_t start = p > width / 3 ? p - width / 3 : 0;
  const size_t end = std::min<size_t>(n, start + width);
  std::u32string out;
  bool blank = false;
  for (size_t i = start; i < end; ++i) {
    if (is_white_space(chars[i])) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(U' ');
    blank = false;
    out.push_back(chars[i]);
  }
  if (start > 0) out.insert(out.begin(), U'\u2026');
  if (start + width < n) out.push_back(U'\u2026');
  return utf8_encode(out);
}

std::string prompt_leading_tags_strip(std::string_view text) {
  std::string_view rest = text;
  auto trim_start = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      size_t next = i;
      if (!is_white_space(utf8_step(s, next))) break;
      i = next;
    }
    return s.substr(i);
  };
  while (true) {
    rest = trim_start(rest);
    if (rest.empty()) return {};
    if (!rest.starts_with('<')) return std::string(rest);
    const size_t close = rest.find('>');
    if (close == std::string_view::npos) return std::string(rest);
    const std::string_view inside = trim_start(rest.substr(1, close - 1));
    size_t name_end = 0;
    while (name_end < inside.size()) {
      size_t next = name_end;
      if (is_white_space(utf8_step(inside, next))) break;
      name_end = next;
    }
    const std::string_view name = inside.substr(0, name_end);
    if (name.empty() || name.starts_with('/')) return std::string(rest);
    const std::string closing = "</" + std::string(name) + ">";
    const size_t at = rest.find(closing);
    if (at == std::string_view::npos) return {};
    rest = rest.substr(at + closing.size());
  }
}

std::optional<std::string> search_match_expression(std::string_view query) {
  std::string expr;
  std::string folded = text_fold_for_search(query);
  std::u32string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string w = utf8_encode(word);
    std::string quoted = "\"";
    for (char ch : w) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += "\"";
    if (!expr.empty()) expr += " AND ";
    expr += quoted;
    word.clear();
  };
  for (char32_t c : utf8_decode(folded)) {
    if (is_alphanumeric(c)) {
      word.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  if (expr.empty()) return std::nullopt;
  return expr;
}

Result<std::vector<SearchHit>> sessions_search(Db& db, std::string_view query, size_t limit) {
  std::vector<SearchHit> hits;
  auto expr = search_match_expression(query);
  if (!expr) return hits;
  auto c = db.lock();
  auto found = c->rows(
      "SELECT m.session_id, s.project_id, p.name, m.role, m.ts, snippet(messages_fts, 0, '', '', '\u2026', 12) "
      "FROM messages_fts f JOIN messages m ON m.id = f.rowid JOIN sessions s ON s.id = m.session_id "
      "JOIN projects p ON p.id = s.project_id WHERE messages_fts MATCH ?1 ORDER BY m.id DESC LIMIT ?2",
      [](const Stmt& row) {
        SearchHit h;
        h.session_id = row.text(0);
        h.project_id = row.int64(1);
        h.project_name = row.text(2);
        h.role = row.text(3);
        if (!row.is_null(4)) h.ts = row.text(4);
        h.snippet = row.text(5);
        return h;
      },
      *expr, static_cast<int64_t>(limit));
  if (!found) return std::unexpected(found.error());
  for (auto& hit : *found) {
    auto r = session_row_read(*c, hit.session_id);
    if (r && *r) hit.title = session_title(*c, **r).title;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace tv
