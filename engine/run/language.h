// The language the person wants the agents to reply in, from the settings.
#pragma once

#include <optional>
#include <string_view>

#include "engine/run/brief.h"

namespace tv {

class Db;

/// The reply language of a code in the table of 21 languages; absent for any other code
/// (English included: it needs no rule).
std::optional<ReplyLanguage> reply_language_of(std::string_view code);

/// The reply language: `lang.reply` ("none" gives none), else `lang`, else
/// `studio.lang.reply`; a code outside the table gives none.
std::optional<ReplyLanguage> reply_language(Db& db);

}  // namespace tv
