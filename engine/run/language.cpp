// The reply language; see language.h.
#include "engine/run/language.h"

#include <array>

#include "engine/base/text.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

struct Row {
  std::string_view code, english, native, script;
};

constexpr std::array<Row, 21> kLanguages{{
    {"fa", "Persian", "\u0641\u0627\u0631\u0633\u06cc", "the Persian alphabet"},
    {"ar", "Arabic", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629", "the Arabic alphabet"},
    {"tr", "Turkish", "T\u00fcrk\u00e7e", "the Turkish Latin alphabet with its own letters"},
    {"de", "German", "Deutsch", "the Latin alphabet"},
    {"fr", "French", "Fran\u00e7ais", "the Latin alphabet"},
    {"es", "Spanish", "Espa\u00f1ol", "the Latin alphabet"},
    {"it", "Italian", "Italiano", "the Latin alphabet"},
    {"pt", "Portuguese", "Portugu\u00eas", "the Latin alphabet"},
    {"nl", "Dutch", "Nederlands", "the Latin alphabet"},
    {"pl", "Polish", "Polski", "the Latin alphabet"},
    {"ru", "Russian", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439", "the Cyrillic alphabet"},
    {"uk", "Ukrainian", "\u0423\u043a\u0440\u0430\u0457\u043d\u0441\u044c\u043a\u0430", "the Cyrillic alphabet"},
    {"el", "Greek", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac", "the Greek alphabet"},
    {"he", "Hebrew", "\u05e2\u05d1\u05e8\u05d9\u05ea", "the Hebrew alphabet"},
    {"hi", "Hindi", "\u0939\u093f\u0928\u094d\u0926\u0940", "Devanagari"},
    {"ur", "Urdu", "\u0627\u0631\u062f\u0648", "the Urdu alphabet"},
    {"zh", "Chinese", "\u4e2d\u6587", "Chinese characters"},
    {"ja", "Japanese", "\u65e5\u672c\u8a9e", "Japanese script"},
    {"ko", "Korean", "\ud55c\uad6d\uc5b4", "Hangul"},
    {"vi", "Vietnamese", "Ti\u1ebfng Vi\u1ec7t", "the Vietnamese alphabet"},
    {"id", "Indonesian", "Bahasa Indonesia", "the Latin alphabet"},
}};

std::optional<std::string> setting_text(Db& db, std::string_view key) {
  auto v = settings_get(db, key);
  if (!v || !*v || text_trim(**v).empty()) return std::nullopt;
  return std::string(text_trim(**v));
}

}  // namespace

std::optional<ReplyLanguage> reply_language_by_code(std::string_view code) {
  for (const Row& r : kLanguages)
    if (r.code == code)
      return ReplyLanguage{std::string(r.code), std::string(r.english), std::string(r.native), std::string(r.script)};
  return std::nullopt;
}

std::optional<ReplyLanguage> reply_language(Db& db) {
  auto code = setting_text(db, "lang.reply");
  if (code && *code == "none") return std::nullopt;
  if (!code) code = setting_text(db, "lang");
  if (!code) code = setting_text(db, "studio.lang.reply");
  if (!code) return std::nullopt;
  return reply_language_by_code(*code);
}

}  // namespace tv
