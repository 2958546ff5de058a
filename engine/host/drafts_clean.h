// The clean-up of waiting reply drafts, run once when the mail threads start and before
// any of them runs: code placeholders never filled get a code from the project's template
// boxes (or a marker telling the person why none could be put there), then en and em
// dashes are replaced. The template boxes belong to the mail replies area, which hands its
// operations in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Db;
class Conn;

/// One filled code: the template whose box gave it.
struct FilledCode {
  int64_t template_id = 0;
  std::string template_name;
};

struct TemplateChosen {
  std::string draft;
  std::vector<FilledCode> filled;
};

/// What the clean-up needs of the mail replies area.
struct DraftCodeServices {
  /// The code placeholders of a draft ("{code}", "{code2}", and with the flag the "[[…]]"
  /// markers that ask for a key or code); empty when none.
  std::function<std::vector<std::string>(std::string_view draft, bool markers)> placeholders_find;
  /// Fills the placeholders inside the caller's transaction: mail id, draft, code hint, the
  /// markers flag, the two marker texts, now.
  std::function<Result<TemplateChosen>(Conn& conn, int64_t mail_id, const std::string& draft,
                                       const std::string& hint, bool markers, const std::string& no_box,
                                       const std::string& box_empty, int64_t now_ms)>
      template_choose;
  /// Frees the codes whose hold ended.
  std::function<Result<void>(Conn& conn)> codes_release_stale;
};

/// Runs both passes; every failure ends its pass quietly.
void drafts_clean_up(Db& db, const DraftCodeServices& services, int64_t now_ms);

}  // namespace tv
