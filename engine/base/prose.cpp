// Dashes, Persian and Arabic forms, language checks. See prose.h.
#include "engine/base/prose.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/base/unicode.h"

namespace tv {
namespace {

constexpr char32_t kEnDash = 0x2013;
constexpr char32_t kEmDash = 0x2014;

bool prose_dash(char32_t c) { return c == kEnDash || c == kEmDash; }

// The first code point of each run of ten decimal digits (general category Nd).
constexpr std::array<char32_t, 64> kDigitZeros = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0, 0x1D7CE, 0x1D7D8, 0x1D7E2};

bool prose_decimal_digit(char32_t c) {
  if (c >= 0x1D7CE && c <= 0x1D7FF) return true;  // the mathematical digits, five runs in a row
  return std::any_of(kDigitZeros.begin(), kDigitZeros.end(), [c](char32_t zero) { return c >= zero && c < zero + 10; });
}

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Tab, space and no-break space: what the line rule removes around a dash.
bool blank_around_dash(char32_t c) { return c == U'\t' || c == U' ' || c == 0x00A0; }

bool cjk_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool full_width_mark(char32_t c) {
  return (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0x3000 && c <= 0x303F);
}

bool hyphen_word_char(char32_t c) {
  if (ascii_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  return (c >= 0x00AA && is_alphabetic(c)) || (c >= 0x00B2 && is_numeric(c));
}

bool arabic_script_letter(char32_t c) {
  return (c >= 0x0620 && c <= 0x064A) || (c >= 0x066E && c <= 0x06D3) || c == 0x06D5 || c == 0x06EE ||
         c == 0x06EF || (c >= 0x06FA && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F);
}

bool arabic_block(char32_t c) {
  return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0xFB50 && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF);
}

bool any_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0x00AA && is_alphabetic(c)); }

// Closing punctuation before which a dash leaves nothing, and after which it leaves a space.
constexpr std::u32string_view kCloseAfterDash = U"!),.:;?]\u060C\u061B\u061F\u2026";
constexpr std::u32string_view kStopBeforeDash = U"!,.:;?\u060C\u061B\u061F\u2026";
constexpr std::u32string_view kCurrencies = U"$\u00A3\u00A5\u20A9\u20AC\u20B9\uFDFC";

std::u32string_view dash_replacement(char32_t prev, char32_t next, bool single_en_dash, bool spaced,
                                     bool currency_number, std::u32string_view range) {
  if (ascii_digit(prev) && (ascii_digit(next) || currency_number)) return range;
  if (single_en_dash && !spaced && hyphen_word_char(prev) && hyphen_word_char(next) && !cjk_char(prev) &&
      !cjk_char(next))
    return U"-";
  if (prev == U'(' || prev == U'[' || full_width_mark(prev)) return U"";
  if (cjk_char(prev) || cjk_char(next)) return full_width_mark(next) ? U"" : U"\u3001";
  if (kCloseAfterDash.find(next) != std::u32string_view::npos) return U"";
  if (kStopBeforeDash.find(prev) != std::u32string_view::npos) return U" ";
  if (arabic_block(prev)) return U"\u060C ";
  return U", ";
}

std::u32string replace_dashes_in_line(std::u32string_view line) {
  const bool cjk = std::any_of(line.begin(), line.end(), cjk_char);
  const std::u32string_view range = cjk ? U"\u301C" : U" to ";
  std::u32string out;
  size_t i = 0;
  while (i < line.size() && is_white_space(line[i])) out.push_back(line[i++]);
  if (i < line.size() && prose_dash(line[i])) {
    size_t r = i;
    while (r < line.size() && prose_dash(line[r])) ++r;
    if (r < line.size() && is_white_space(line[r])) {
      out.push_back(U'-');  // a list bullet
      i = r;
    }
  }
  // What the leading part wrote is never taken back, and is no character before a dash.
  const size_t lead = out.size();
  while (i < line.size()) {
    if (!prose_dash(line[i])) {
      out.push_back(line[i++]);
      continue;
    }
    const size_t run_start = i;
    size_t run_end = i;
    while (run_end < line.size() && prose_dash(line[run_end])) ++run_end;
    const size_t written = out.size();
    while (out.size() > lead && blank_around_dash(out.back())) out.pop_back();
    size_t next_at = run_end;
    while (next_at < line.size() && blank_around_dash(line[next_at])) ++next_at;
    i = next_at;
    if (out.size() == lead || next_at >= line.size()) continue;
    const bool spaced = out.size() != written || next_at != run_end;
    const bool single_en_dash = run_end - run_start == 1 && line[run_start] == kEnDash;
    const bool currency_number = kCurrencies.find(line[next_at]) != std::u32string_view::npos &&
                                 next_at + 1 < line.size() && ascii_digit(line[next_at + 1]);
    out += dash_replacement(out.back(), line[next_at], single_en_dash, spaced, currency_number, range);
  }
  return out;
}

char32_t persian_letter(char32_t c) {
  switch (c) {
    case 0x0649:
    case 0x064A: return 0x06CC;
    case 0x06D5: return 0x0647;
    case 0x0643: return 0x06A9;
    default: return c;
  }
}

struct FormRun {
  char32_t first;
  char32_t last;
  std::u32string_view letters;
};

// Arabic presentation forms and the base letters they stand for.
constexpr std::array<FormRun, 48> kPresentationForms = {{
    {0xFB56, 0xFB59, U"\u067E"}, {0xFB7A, 0xFB7D, U"\u0686"}, {0xFB8A, 0xFB8B, U"\u0698"},
    {0xFB8E, 0xFB91, U"\u06A9"}, {0xFB92, 0xFB95, U"\u06AF"}, {0xFBA4, 0xFBA5, U"\u06C0"},
    {0xFBA6, 0xFBA9, U"\u0647"}, {0xFBFC, 0xFBFF, U"\u06CC"}, {0xFDF2, 0xFDF2, U"\u0627\u0644\u0644\u0647"},
    {0xFE80, 0xFE80, U"\u0621"}, {0xFE81, 0xFE82, U"\u0622"}, {0xFE83, 0xFE84, U"\u0623"},
    {0xFE85, 0xFE86, U"\u0624"}, {0xFE87, 0xFE88, U"\u0625"}, {0xFE89, 0xFE8C, U"\u0626"},
    {0xFE8D, 0xFE8E, U"\u0627"}, {0xFE8F, 0xFE92, U"\u0628"}, {0xFE93, 0xFE94, U"\u0629"},
    {0xFE95, 0xFE98, U"\u062A"}, {0xFE99, 0xFE9C, U"\u062B"}, {0xFE9D, 0xFEA0, U"\u062C"},
    {0xFEA1, 0xFEA4, U"\u062D"}, {0xFEA5, 0xFEA8, U"\u062E"}, {0xFEA9, 0xFEAA, U"\u062F"},
    {0xFEAB, 0xFEAC, U"\u0630"}, {0xFEAD, 0xFEAE, U"\u0631"}, {0xFEAF, 0xFEB0, U"\u0632"},
    {0xFEB1, 0xFEB4, U"\u0633"}, {0xFEB5, 0xFEB8, U"\u0634"}, {0xFEB9, 0xFEBC, U"\u0635"},
    {0xFEBD, 0xFEC0, U"\u0636"}, {0xFEC1, 0xFEC4, U"\u0637"}, {0xFEC5, 0xFEC8, U"\u0638"},
    {0xFEC9, 0xFECC, U"\u0639"}, {0xFECD, 0xFED0, U"\u063A"}, {0xFED1, 0xFED4, U"\u0641"},
    {0xFED5, 0xFED8, U"\u0642"}, {0xFED9, 0xFEDC, U"\u06A9"}, {0xFEDD, 0xFEE0, U"\u0644"},
    {0xFEE1, 0xFEE4, U"\u0645"}, {0xFEE5, 0xFEE8, U"\u0646"}, {0xFEE9, 0xFEEC, U"\u0647"},
    {0xFEED, 0xFEEE, U"\u0648"}, {0xFEEF, 0xFEF4, U"\u06CC"}, {0xFEF5, 0xFEF6, U"\u0644\u0622"},
    {0xFEF7, 0xFEF8, U"\u0644\u0623"}, {0xFEF9, 0xFEFA, U"\u0644\u0625"}, {0xFEFB, 0xFEFC, U"\u0644\u0627"},
}};

}  // namespace

std::string text_drop_dashes(std::string_view text) {
  const std::u32string in = utf8_decode(text);
  auto skip_space = [&](size_t k) {
    while (k < in.size() && is_white_space(in[k])) ++k;
    return k;
  };
  // Ranges of digits first, matched left to right without overlap.
  std::u32string ranged;
  for (size_t i = 0; i < in.size();) {
    if (prose_decimal_digit(in[i])) {
      const size_t dash = skip_space(i + 1);
      if (dash < in.size() && prose_dash(in[dash])) {
        const size_t second = skip_space(dash + 1);
        if (second < in.size() && prose_decimal_digit(in[second])) {
          ranged.push_back(in[i]);
          ranged += U" to ";
          ranged.push_back(in[second]);
          i = second + 1;
          continue;
        }
      }
    }
    ranged.push_back(in[i++]);
  }
  // Every other dash with the white space around it.
  std::u32string commas;
  for (size_t i = 0; i < ranged.size();) {
    size_t dash = i;
    while (dash < ranged.size() && is_white_space(ranged[dash])) ++dash;
    if (dash < ranged.size() && prose_dash(ranged[dash])) {
      commas += U", ";
      i = dash + 1;
      while (i < ranged.size() && is_white_space(ranged[i])) ++i;
      continue;
    }
    commas.append(ranged, i, std::max<size_t>(dash - i, 1));
    i = std::max(dash, i + 1);
  }
  // A comma, white space and a comma become one comma.
  std::u32string out;
  for (size_t i = 0; i < commas.size();) {
    if (commas[i] == U',') {
      size_t k = i + 1;
      while (k < commas.size() && is_white_space(commas[k])) ++k;
      if (k < commas.size() && commas[k] == U',') {
        out.push_back(U',');
        i = k + 1;
        continue;
      }
    }
    out.push_back(commas[i++]);
  }
  return utf8_encode(out);
}

std::string text_replace_dashes(std::string_view text) {
  const std::u32string in = utf8_decode(text);
  if (std::none_of(in.begin(), in.end(), prose_dash)) return std::string(text);
  std::u32string out;
  size_t start = 0;
  while (true) {
    const size_t end = in.find(U'\n', start);
    std::u32string_view line = std::u32string_view(in).substr(start, end == std::u32string::npos ? end : end - start);
    const bool cr = line.ends_with(U'\r');
    if (cr) line.remove_suffix(1);
    out += replace_dashes_in_line(line);
    if (cr) out.push_back(U'\r');
    if (end == std::u32string::npos) break;
    out.push_back(U'\n');
    start = end + 1;
  }
  return utf8_encode(out);
}

std::string persian_normalize_forms(std::string_view text) {
  std::u32string out;
  for (char32_t c : utf8_decode(text)) {
    const auto form = std::find_if(kPresentationForms.begin(), kPresentationForms.end(),
                                   [c](const FormRun& f) { return c >= f.first && c <= f.last; });
    if (form != kPresentationForms.end()) {
      out += form->letters;
    } else {
      out.push_back(persian_letter(c));
    }
  }
  // Once more over the whole result: a form may have given a letter that has a Persian one.
  for (char32_t& c : out) c = persian_letter(c);
  return utf8_encode(out);
}

bool text_looks_japanese(std::string_view text) {
  size_t kana = 0;
  size_t letters = 0;
  for (char32_t c : utf8_decode(text)) {
    if (c >= 0x3040 && c <= 0x30FF) ++kana;
    if (any_letter(c)) ++letters;
  }
  return kana >= 1 && 5 * kana >= letters;
}

bool text_mostly_arabic_script(std::string_view text) {
  size_t arabic = 0;
  size_t other = 0;
  for (char32_t c : utf8_decode(text)) {
    if (arabic_script_letter(c)) {
      ++arabic;
    } else if (any_letter(c)) {
      ++other;
    }
  }
  return other < arabic;
}

bool text_looks_in_language(std::string_view code, std::string_view text) {
  if (code == "fa" || code == "ar" || code == "ur") return text_mostly_arabic_script(text);
  if (code == "ja") return text_looks_japanese(text);
  return false;
}

}  // namespace tv
