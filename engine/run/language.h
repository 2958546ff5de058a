// The language the person wants the agents to reply in, from the settings.
#pragma once

#include <optional>
#include <string_view>

#include "engine/run/brief.h"

namespace tv {

class Db;

/// The reply language of a code in the table of 21 languages: exactly two bytes, equal to
/// a code of the table; absent for any other text (English, upper case, "fa-IR").
std::optional<ReplyLanguage> reply_language_by_code(std::string_view code);

/// The reply language: `lang.reply` ("none" gives none), else `lang`, else
/// `studio.lang.reply`; a code outside the table gives none.
std::optional<ReplyLanguage> reply_language(Db& db);

}  // namespace tv
