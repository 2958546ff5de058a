// Full-text search over the sessions' messages and titles. The index holds each message's
// text folded for search; a query is folded the same way and each of its words is matched
// as a quoted term, so no character of the query acts as search syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Db;

/// The text as the index keeps it: joiners, byte-order marks, tatweel and Arabic marks
/// dropped, Arabic letter variants made one, Persian and Arabic-Indic digits made ASCII,
/// lower-cased.
std::string text_fold_for_search(std::string_view text);

/// About `width` characters of the text around the first place where one of the terms
/// (already folded, tried in order) occurs, a third of the width before it; white space made
/// single blanks, "…" where the text goes on. With no term found, the text's start.
std::string search_snippet(std::string_view text, const std::vector<std::string>& terms, uint32_t width);

/// The prompt without the whole tag blocks that agent programs put in front of it; a prompt
/// opening with a tag that never closes is all machine-made and gives the empty text.
std::string prompt_leading_tags_strip(std::string_view text);

/// The query as an index expression: each word folded and quoted, all required; none when
/// the query has no word.
std::optional<std::string> search_match_expression(std::string_view query);

/// One hit of a search.
struct SearchHit {
  std::string session_id;
  int64_t project_id = 0;
  std::string project_name;
  std::string title;
  std::string role;
  std::optional<std::string> ts;
  std::string snippet;
};

/// Messages that hold every word of the query, newest message first, at
/// most `limit` hits. Errors: the database's.
Result<std::vector<SearchHit>> sessions_search(Db& db, std::string_view query, size_t limit);

}  // namespace tv
