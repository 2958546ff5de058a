// Reading a usage limit's reset moment from words; see reset_time.h.
#include "engine/usage/reset_time.h"

#include <date/tz.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/unicode.h"
#include "engine/base/text.h"

namespace tv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Clock {
  int hour = 0;
  int minute = 0;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number_of(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

/// 1..12 for a month's name or its first three letters ("sept" too); 0 otherwise.
unsigned month_of(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "january", "february", "march",     "april",   "may",      "june",
      "july",    "august",   "september", "october", "november", "december"};
  if (word.size() >= 3) {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (word == kNames[i] || word == kNames[i].substr(0, 3)) return static_cast<unsigned>(i + 1);
    }
  }
  return word == "sept" ? 9 : 0;
}

/// "5pm", "5:30pm", "12am", "15:30" (a 24-hour time needs its minutes, so that a bare
/// number is never taken for an hour).
std::optional<Clock> clock_of(std::string_view word) {
  std::optional<bool> pm;
  if (word.ends_with("am") || word.ends_with("pm")) {
    pm = word.ends_with("pm");
    word.remove_suffix(2);
  }
  std::string_view hours = word, minutes;
  if (auto colon = word.find(':'); colon != std::string_view::npos) {
    hours = word.substr(0, colon);
    minutes = word.substr(colon + 1);
    if (minutes.size() != 2 || !all_digits(minutes)) return std::nullopt;
  } else if (!pm) {
    return std::nullopt;
  }
  if (hours.empty() || hours.size() > 2 || !all_digits(hours)) return std::nullopt;
  Clock clock{number_of(hours), minutes.empty() ? 0 : number_of(minutes)};
  if (clock.minute > 59) return std::nullopt;
  if (pm) {
    if (clock.hour < 1 || clock.hour > 12) return std::nullopt;
    clock.hour = clock.hour % 12 + (*pm ? 12 : 0);
  } else if (clock.hour > 23) {
    return std::nullopt;
  }
  return clock;
}

/// The zone of a name in any case; null when there is no such zone.
const date::time_zone* zone_any_case(std::string_view name) {
  if (auto* zone = time_zone_named(name)) return zone;
  try {
    for (const auto& zone : date::get_tzdb().zones) {
      if (ascii_iequal(zone.name(), name)) return &zone;
    }
  } catch (...) {
  }
  return nullptr;
}

/// The moment of a local wall-clock time in the zone (null: UTC). A time that falls in a
/// gap or an overlap of a clock change is read with the offset in force before the change.
int64_t local_to_ms(date::local_seconds local, const date::time_zone* zone) {
  seconds offset{0};
  if (zone) offset = zone->get_info(local).first.offset;
  return std::chrono::duration_cast<milliseconds>(local.time_since_epoch() - offset).count();
}

}  // namespace

std::optional<int64_t> reset_text_parse(std::string_view text, int64_t now_ms) {
  std::string words = ascii_lower(text);

  // A zone named in parentheses, anywhere.
  const date::time_zone* zone = local_time_zone();
  if (auto open = words.find('('); open != std::string::npos) {
    auto close = words.find(')', open);
    if (close == std::string::npos) return std::nullopt;
    const std::string name(text_trim(std::string_view(words).substr(open + 1, close - open - 1)));
    zone = zone_any_case(name);
    if (!zone) return std::nullopt;
    words.erase(open, close - open + 1);
  }

  // Words at white space and commas; "am"/"pm" written apart join the time before them.
  std::vector<std::string> parts;
  std::string part;
  for (char c : words) {
    if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));

  std::optional<Clock> clock;
  unsigned month = 0;
  std::optional<int> day, year;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string word = parts[i];
    if (i + 1 < parts.size() && (parts[i + 1] == "am" || parts[i + 1] == "pm")) word += parts[++i];
    if (word == "at" || word == "on") continue;
    if (auto c = clock_of(word); c && !clock) {
      clock = c;
    } else if (unsigned m = month_of(word); m && !month) {
      month = m;
    } else if (all_digits(word) && word.size() <= 2 && !day) {
      day = number_of(word);
    } else if (all_digits(word) && word.size() == 4 && !year) {
      year = number_of(word);
    } else {
      return std::nullopt;
    }
  }
  if (!clock || (day.has_value() != (month != 0)) || (year && !day)) return std::nullopt;

  date::local_seconds now_local;
  {
    date::sys_seconds now_sys = std::chrono::floor<seconds>(date::sys_time<milliseconds>(milliseconds(now_ms)));
    now_local = zone ? zone->to_local(now_sys) : date::local_seconds(now_sys.time_since_epoch());
  }
  const auto time_of_day = std::chrono::hours(clock->hour) + std::chrono::minutes(clock->minute);
  const date::local_days today = std::chrono::floor<date::days>(now_local);

  if (!day) {
    // The next such moment: today, or tomorrow once today's has passed.
    int64_t at = local_to_ms(today + time_of_day, zone);
    if (at <= now_ms) at = local_to_ms(today + date::days(1) + time_of_day, zone);
    return at;
  }

  const date::year_month_day now_ymd{today};
  std::vector<int> years;
  if (year) {
    years.push_back(*year);
  } else {
    const int y = static_cast<int>(now_ymd.year());
    years = {y - 1, y, y + 1};
  }
  std::optional<int64_t> best;
  for (int y : years) {
    const date::year_month_day ymd{date::year(y), date::month(month), date::day(static_cast<unsigned>(*day))};
    if (!ymd.ok()) continue;
    const int64_t at = local_to_ms(date::local_days(ymd) + time_of_day, zone);
    if (!best || std::llabs(at - now_ms) < std::llabs(*best - now_ms)) best = at;
  }
  return best;
}

}  // namespace tv
