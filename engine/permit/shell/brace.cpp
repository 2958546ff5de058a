// Brace expansion; see brace.h. Follows Bash 5's rules as its output shows them: the first
// brace that opens a valid group splits the word into preamble, the group's words and the
// postscript, which is expanded on its own; a group whose inside is neither a list nor a
// sequence leaves its "{" as text and the search goes on behind it.
#include "engine/permit/shell/brace.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace tv {
namespace brace_expansion {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

BraceWord slice(const BraceWord& w, std::size_t from, std::size_t to) {
  return BraceWord{w.text.substr(from, to - from),
                   std::vector<uint32_t>(w.roles.begin() + static_cast<std::ptrdiff_t>(from),
                                         w.roles.begin() + static_cast<std::ptrdiff_t>(to))};
}

void append(BraceWord& into, const BraceWord& part) {
  into.text += part.text;
  into.roles.insert(into.roles.end(), part.roles.begin(), part.roles.end());
}

BraceWord literal_word(const std::string& text) {
  BraceWord w;
  for (char c : text) w.text.push_back(static_cast<unsigned char>(c));
  w.roles.assign(w.text.size(), kBraceLiteral);
  return w;
}

// One end of a sequence: an integer (sign allowed, at most 18 digits) or one ASCII letter.
struct SeqEnd {
  bool letter = false;
  int64_t value = 0;
  std::size_t length = 0;  // characters as written, for the zero padding
  bool zero_led = false;   // written with a leading zero ("01", "-05")
};

std::optional<SeqEnd> seq_end(std::u32string_view s, bool letters_allowed) {
  if (s.empty()) return std::nullopt;
  if (letters_allowed && s.size() == 1 && ((s[0] >= U'a' && s[0] <= U'z') || (s[0] >= U'A' && s[0] <= U'Z'))) {
    return SeqEnd{true, static_cast<int64_t>(s[0]), 1, false};
  }
  std::size_t k = 0;
  bool negative = false;
  if (s[0] == U'-' || s[0] == U'+') {
    negative = s[0] == U'-';
    k = 1;
  }
  const std::size_t digits = s.size() - k;
  if (digits == 0 || digits > 18) return std::nullopt;
  int64_t v = 0;
  for (std::size_t j = k; j < s.size(); ++j) {
    if (s[j] < U'0' || s[j] > U'9') return std::nullopt;
    v = v * 10 + (s[j] - U'0');
  }
  return SeqEnd{false, negative ? -v : v, s.size(), s[k] == U'0' && digits > 1};
}

class Expander {
 public:
  explicit Expander(std::size_t limit) : limit_(limit) {}

  bool over() const { return over_; }

  std::vector<BraceWord> expand(const BraceWord& w, int depth) {
    if (over_) return {};
    if (depth > kShellBraceDepthLimit) {
      over_ = true;
      return {};
    }
    const std::size_t n = w.text.size();
    const Shape shape = shape_of(w);
    const std::vector<std::size_t>& close_of = shape.close_of;
    auto active = [&](std::size_t k) { return k < n && w.roles[k] == kBraceActive; };
    std::size_t i = 0;
    while (i < n) {
      if (!active(i) || (w.text[i] != U'{' && w.text[i] != U'$')) {
        ++i;
        continue;
      }
      if (w.text[i] == U'$') {
        // ${...} is a parameter, never a brace group.
        if (active(i + 1) && w.text[i + 1] == U'{') {
          i = close_of[i + 1] == kNone ? n : close_of[i + 1] + 1;
        } else {
          ++i;
        }
        continue;
      }
      const std::size_t close = close_of[i];
      if (close == kNone) {
        ++i;
        continue;
      }
      const Amble amble = read_amble(w, i, close, shape);
      std::vector<BraceWord> words;
      if (!amble.commas.empty()) {
        std::size_t from = i + 1;
        for (std::size_t k = 0; k <= amble.commas.size(); ++k) {
          const std::size_t to = k < amble.commas.size() ? amble.commas[k] : close;
          for (BraceWord& part : expand(slice(w, from, to), depth + 1)) words.push_back(std::move(part));
          if (over_) return {};
          from = to + 1;
        }
      } else if (std::optional<std::vector<BraceWord>> seq = sequence(w, i + 1, close)) {
        words = std::move(*seq);
      } else if (amble.dots && amble.any_comma) {
        // {1..{3,5}}: Bash expands the inside and drops the outer braces.
        words = expand(slice(w, i + 1, close), depth + 1);
      } else if (amble.dots) {
        i = close + 1;  // {1..x}: the whole group is text
        continue;
      } else {
        ++i;  // {x}: the brace is text, a group may still open inside it
        continue;
      }
      if (over_) return {};
      const std::vector<BraceWord> posts = expand(slice(w, close + 1, n), depth + 1);
      if (over_) return {};
      if (words.size() * posts.size() > limit_) {
        over_ = true;
        return {};
      }
      const BraceWord pre = slice(w, 0, i);
      std::vector<BraceWord> out;
      out.reserve(words.size() * posts.size());
      for (const BraceWord& middle : words) {
        for (const BraceWord& post : posts) {
          BraceWord made = pre;
          append(made, middle);
          append(made, post);
          out.push_back(std::move(made));
        }
      }
      return out;
    }
    return {w};
  }

 private:
  struct Amble {
    std::vector<std::size_t> commas;  // at the top level
    bool dots = false;                // ".." at the top level
    bool any_comma = false;           // a comma at any depth
  };

  // The word's brace pairs and where its unquoted commas lie, worked out once per word so
  // that deeply nested braces cost no more than a pass each.
  struct Shape {
    std::vector<std::size_t> close_of;  // for each active "{", its active "}"; kNone if none
    std::vector<std::size_t> commas_before;  // active commas before each index
  };

  static Shape shape_of(const BraceWord& w) {
    Shape shape{std::vector<std::size_t>(w.text.size(), kNone), std::vector<std::size_t>(w.text.size() + 1, 0)};
    std::vector<std::size_t> open;
    for (std::size_t k = 0; k < w.text.size(); ++k) {
      const bool active = w.roles[k] == kBraceActive;
      shape.commas_before[k + 1] = shape.commas_before[k] + (active && w.text[k] == U',' ? 1 : 0);
      if (!active) continue;
      if (w.text[k] == U'{') {
        open.push_back(k);
      } else if (w.text[k] == U'}' && !open.empty()) {
        shape.close_of[open.back()] = k;
        open.pop_back();
      }
    }
    return shape;
  }

  static Amble read_amble(const BraceWord& w, std::size_t open, std::size_t close, const Shape& shape) {
    Amble a;
    for (std::size_t k = open + 1; k < close; ++k) {
      if (w.roles[k] != kBraceActive) continue;
      const char32_t c = w.text[k];
      const std::size_t inner_close = c == U'{' ? shape.close_of[k] : kNone;
      if (inner_close != kNone) {
        // Nested groups (and ${...}) are passed over; only whether they hold a comma counts.
        const bool parameter = w.text[k - 1] == U'$' && w.roles[k - 1] == kBraceActive;
        if (!parameter && shape.commas_before[inner_close] > shape.commas_before[k]) a.any_comma = true;
        k = inner_close;
        continue;
      }
      if (c == U',') {
        a.commas.push_back(k);
        a.any_comma = true;
      }
      if (c == U'.' && k + 1 < close && w.text[k + 1] == U'.' && w.roles[k + 1] == kBraceActive) a.dots = true;
    }
    return a;
  }

  // {x..y} and {x..y..step} over integers or single letters; none when the inside is no
  // sequence. Every character must be unquoted.
  std::optional<std::vector<BraceWord>> sequence(const BraceWord& w, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      if (w.roles[k] != kBraceActive) return std::nullopt;
    }
    const std::u32string_view s = std::u32string_view(w.text).substr(from, to - from);
    const std::size_t first_dots = s.find(U"..");
    if (first_dots == std::u32string_view::npos) return std::nullopt;
    const std::u32string_view rest = s.substr(first_dots + 2);
    const std::size_t second_dots = rest.find(U"..");
    const std::optional<SeqEnd> x = seq_end(s.substr(0, first_dots), true);
    const std::optional<SeqEnd> y = seq_end(rest.substr(0, second_dots), true);
    if (!x || !y || x->letter != y->letter) return std::nullopt;
    int64_t step = 1;
    if (second_dots != std::u32string_view::npos) {
      const std::optional<SeqEnd> z = seq_end(rest.substr(second_dots + 2), false);
      if (!z) return std::nullopt;
      step = z->value < 0 ? -z->value : z->value;
      if (step == 0) step = 1;
    }
    const uint64_t span = x->value <= y->value ? static_cast<uint64_t>(y->value - x->value)
                                               : static_cast<uint64_t>(x->value - y->value);
    const uint64_t count = span / static_cast<uint64_t>(step) + 1;
    if (count > limit_) {
      over_ = true;
      return std::vector<BraceWord>{};
    }
    const int width = (x->zero_led || y->zero_led) ? static_cast<int>(std::max(x->length, y->length)) : 0;
    std::vector<BraceWord> out;
    out.reserve(count);
    int64_t v = x->value;
    for (uint64_t k = 0; k < count; ++k) {
      if (x->letter) {
        BraceWord one;
        one.text.push_back(static_cast<char32_t>(v));
        one.roles.push_back(kBraceLiteral);
        out.push_back(std::move(one));
      } else {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "%0*" PRId64, width, v);
        out.push_back(literal_word(buffer));
      }
      v = x->value <= y->value ? v + step : v - step;
    }
    return out;
  }

  std::size_t limit_;
  bool over_ = false;
};

}  // namespace brace_expansion

std::optional<std::vector<BraceWord>> shell_brace_expand(const BraceWord& word, std::size_t limit) {
  brace_expansion::Expander expander(limit);
  std::vector<BraceWord> out = expander.expand(word, 0);
  if (expander.over()) return std::nullopt;
  return out;
}

}  // namespace tv
