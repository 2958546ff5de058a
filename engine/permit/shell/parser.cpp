// The shell script parser; see parser.h. One pass over the code points of the text with a
// small state: the current word and its marks, the current command, pending here-document
// delimiters, a waiting group label and four switches.
#include "engine/permit/shell/parser.h"

#include <cstdint>
#include <limits>

#include "engine/base/unicode.h"
#include "engine/permit/shell/brace.h"

namespace tv {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr char32_t kBackQuote = U'`';

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_hex(char32_t c) {
  return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

unsigned hex_value(char32_t c) {
  if (is_digit(c)) return c - U'0';
  if (c >= U'a' && c <= U'f') return c - U'a' + 10;
  return c - U'A' + 10;
}

bool valid_scalar(uint64_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

bool digits_only(const std::u32string& w) {
  if (w.empty()) return false;
  for (char32_t c : w) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool contains(const std::u32string& s, std::u32string_view part) { return s.find(part) != std::u32string::npos; }

// PowerShell words before "(" that open a statement's condition or body, not an expression.
bool powershell_keyword(const std::string& lower) {
  static const char* const kKeywords[] = {
      "if",    "do",    "for",   "try",   "else",   "trap",   "enum",   "while",   "until",   "catch",
      "param", "using", "class", "elseif", "switch", "filter", "foreach", "finally", "function"};
  for (const char* k : kKeywords) {
    if (lower == k) return true;
  }
  return false;
}

// Reads from `i` (just after an opening "(") to the ")" that closes it; leaves `i` after it.
// Quotes hide brackets; the dialect's escape character skips the next one.
std::u32string read_nested(const std::u32string& s, std::size_t& i, bool ps) {
  const char32_t escape = ps ? kBackQuote : U'\\';
  const std::size_t start = i;
  int depth = 1;
  while (i < s.size()) {
    char32_t c = s[i];
    if (c == escape) {
      i += 2;
      continue;
    }
    if (c == U'"' || c == U'\'') {
      ++i;
      while (i < s.size() && s[i] != c) {
        i += (c == U'"' && s[i] == escape) ? 2 : 1;
      }
      if (i < s.size()) ++i;
      continue;
    }
    if (c == U'(') {
      ++depth;
    } else if (c == U')' && --depth == 0) {
      std::u32string text = s.substr(start, i - start);
      ++i;
      return text;
    }
    ++i;
  }
  i = s.size();
  return s.substr(std::min(start, s.size()));
}

struct ParseResult {
  ShellScript script;
  std::vector<std::size_t> owner;  // per nested text: index of the command that holds it
  std::vector<int> depth;          // per nested text: the nesting depth at which it is read
};

class Parser {
 public:
  // `brace_words` counts the words brace expansion made, shared by every parse of one script.
  Parser(std::string_view text, ShellDialect dialect, int depth, std::size_t* brace_words)
      : ps_(dialect == ShellDialect::powershell),
        cmd_(dialect == ShellDialect::cmd),
        dialect_(dialect),
        depth_(depth),
        brace_words_(brace_words) {
    std::u32string raw = utf8_decode(text);
    s_.reserve(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == U'\r' && k + 1 < raw.size() && raw[k + 1] == U'\n') continue;
      s_.push_back(raw[k]);
    }
  }

  ParseResult run() {
    // Room for every command the separators can end, so a script of many short commands is
    // not moved again and again as the list grows.
    std::size_t separators = 1;
    for (char32_t c : s_) separators += c == U'|' || c == U';' || c == U'&' || c == U'\n' || c == U'(' || c == U')';
    script_.commands.reserve(separators);
    while (i_ < s_.size()) step();
    end_command();
    return ParseResult{std::move(script_), std::move(owner_), std::move(nested_depth_)};
  }

 private:
  bool has(std::size_t k) const { return k < s_.size(); }
  char32_t at(std::size_t k) const { return k < s_.size() ? s_[k] : 0; }

  void step() {
    const char32_t c = s_[i_];
    const bool has_n = has(i_ + 1);
    const char32_t n = at(i_ + 1);
    switch (c) {
      case U'\n':
        end_command();
        ++i_;
        read_here_docs();
        return;
      case U' ':
        end_word();
        ++i_;
        return;
      case U'"':
        double_quoted();
        return;
      case U'#':
        if (!started_) {
          while (i_ < s_.size() && s_[i_] != U'\n') ++i_;
          return;
        }
        break;
      case U'$':
        if (!ps_ && n == U'(' && at(i_ + 2) == U'(') {
          arithmetic();
          return;
        }
        if (n == U'(') {
          i_ += 2;
          substitution();
          return;
        }
        if (!ps_ && n == U'\'') {
          ansi_c();
          return;
        }
        break;
      case U'&':
        ampersand(n);
        return;
      case U'\'':
        single_quoted();
        return;
      case U'(':
        open_paren(n);
        return;
      case U')':
      case U';':
        end_command();
        ++i_;
        return;
      case U'<':
        if ((n == U'<' && at(i_ + 2) == U'<') || (ps_ && n == U'<')) {
          end_word();
          i_ = std::min(i_ + 3, s_.size());
          here_string_next_ = true;
          return;
        }
        if (n == U'<') {
          here_doc_operator();
          return;
        }
        redirection(c, n);
        return;
      case U'>':
        redirection(c, n);
        return;
      case U'@':
        if (ps_ && !started_ && (n == U'\'' || n == U'"')) {
          here_string(n);
          return;
        }
        break;
      case U'\\':
        if (!ps_) {
          backslash(has_n, n);
          return;
        }
        break;
      case kBackQuote:
        if (!ps_) {
          backquoted();
        } else if (!has_n) {
          ++i_;
        } else if (n == U'\n') {
          i_ += 2;
        } else {
          // The escaped character is taken literally, but it is still unquoted text
          // joined to any quoted part before it.
          if (marks_.quoted) marks_.joined = true;
          word_.push_back(n);
          started_ = true;
          i_ += 2;
        }
        return;
      case U'{':
      case U'}':
        if (!started_ && (!has_n || is_white_space(n) || n == U';')) {
          end_command();
          ++i_;
          return;
        }
        break;
      case U'|':
        end_command();
        if (n == U'|') {
          i_ += 2;
        } else {
          ++i_;
          next_piped_ = true;
        }
        return;
      case U',':
        if (ps_ && started_ && (marks_.quoted || n == U'\'' || n == U'"')) {
          word_.push_back(U',');
          end_word();
          ++i_;
          return;
        }
        break;
      default:
        if (is_white_space(c)) {
          end_word();
          ++i_;
          return;
        }
        break;
    }
    ordinary(c);
    ++i_;
  }

  void ordinary(char32_t c) {
    if (ps_ && marks_.quoted) marks_.joined = true;
    if (c == U'*' || c == U'?' || c == U'[') marks_.glob = true;
    if (c == U'{' && (word_.empty() || word_.back() != U'$')) marks_.brace = true;
    if (c == U'$') marks_.dollar = true;
    roles_.resize(word_.size(), kBraceLiteral);
    word_.push_back(c);
    roles_.push_back(kBraceActive);
    started_ = true;
  }

  void reset_word() {
    word_.clear();
    roles_.clear();
    word_placeholders_ = 0;
    marks_ = ShellWord{};
    started_ = false;
  }

  void end_word() {
    if (started_) {
      ShellWord w = std::move(marks_);
      w.redirect_target = redirect_pending_;
      w.redirect_output = redirect_pending_ && redirect_output_;
      w.here_string = here_string_next_;
      redirect_pending_ = false;
      redirect_output_ = false;
      here_string_next_ = false;
      const bool assignment = leading_assignments_ && assignment_word();
      if (!assignment) leading_assignments_ = false;
      // Bash expands braces in every word but the assignments that lead a command.
      std::optional<std::vector<std::u32string>> made;
      if (!ps_ && !cmd_ && w.brace && !assignment) made = brace_words();
      if (!made) {
        w.text = utf8_encode(word_);
        words_.push_back(std::move(w));
      } else {
        for (const std::u32string& text : *made) {
          if (text.empty() && !w.quoted) continue;  // an unquoted empty word is no word
          ShellWord copy = w;
          copy.text = utf8_encode(text);
          words_.push_back(std::move(copy));
        }
      }
    }
    reset_word();
  }

  // NAME=, NAME+= or NAME[…]= written unquoted at the start of the word.
  bool assignment_word() const {
    auto active = [&](std::size_t k) { return k < roles_.size() && roles_[k] == kBraceActive; };
    auto name_char = [&](std::size_t k) {
      const char32_t c = word_[k];
      return c == U'_' || is_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    };
    std::size_t k = 0;
    while (k < word_.size() && active(k) && name_char(k)) ++k;
    if (k == 0 || is_digit(word_[0])) return false;
    if (active(k) && word_[k] == U'[') {
      while (k < word_.size() && word_[k] != U']') ++k;
      ++k;
    }
    if (active(k) && word_[k] == U'+') ++k;
    return active(k) && word_[k] == U'=';
  }

  // The words brace expansion makes of the current word, the command's nested texts put in
  // the order of the "$()" marks the words now hold; none when the word stays as it is.
  // Past the script's word limit the command is marked as one that cannot be read.
  std::optional<std::vector<std::u32string>> brace_words() {
    roles_.resize(word_.size(), kBraceLiteral);
    const std::size_t used = brace_words_ ? *brace_words_ : 0;
    const std::size_t left = used >= kShellBraceWordLimit ? 0 : kShellBraceWordLimit - used;
    std::optional<std::vector<BraceWord>> made = shell_brace_expand(BraceWord{word_, roles_}, left);
    if (!made) {
      cmd_too_deep_ = true;
      script_.too_deep = true;
      if (brace_words_) *brace_words_ = kShellBraceWordLimit;
      return std::nullopt;
    }
    if (made->size() == 1 && made->front().text == word_) return std::nullopt;
    if (brace_words_) *brace_words_ += made->size();
    const std::size_t first = cmd_nested_.size() - std::min(word_placeholders_, cmd_nested_.size());
    const std::vector<std::string> own(cmd_nested_.begin() + static_cast<std::ptrdiff_t>(first), cmd_nested_.end());
    cmd_nested_.resize(first);
    std::vector<std::u32string> texts;
    texts.reserve(made->size());
    for (BraceWord& m : *made) {
      for (std::size_t k = 0; k < m.roles.size(); ++k) {
        if (m.roles[k] < kBracePlaceholder) continue;
        const std::size_t index = m.roles[k] - kBracePlaceholder;
        cmd_nested_.push_back(index < own.size() ? own[index] : std::string());
        k += 2;  // the rest of the "$()" mark
      }
      texts.push_back(std::move(m.text));
    }
    return texts;
  }

  void end_command() {
    end_word();
    if (!words_.empty()) {
      for (std::size_t id : cmd_nested_ids_) owner_[id] = script_.commands.size();
      ShellCommand& cmd = script_.commands.emplace_back();
      cmd.words = std::move(words_);
      cmd.nested_texts = std::move(cmd_nested_);
      cmd.group_label = std::move(label_);
      cmd.piped = next_piped_;
      cmd.call_operator = next_call_;
      cmd.too_deep = cmd_too_deep_ || carried_too_deep_;
      next_piped_ = false;
      next_call_ = false;
      carried_too_deep_ = false;
    } else if (cmd_too_deep_) {
      // A wordless command cannot carry the mark; the next recorded one does.
      carried_too_deep_ = true;
    }
    words_.clear();
    cmd_nested_.clear();
    cmd_nested_ids_.clear();
    cmd_too_deep_ = false;
    leading_assignments_ = true;
    label_.reset();
    redirect_pending_ = false;
    redirect_output_ = false;
  }

  // `depth` is where the text will be read; texts found inside arithmetic are deeper than
  // this parse, and keep that depth so the limit counts every level once.
  void add_nested(const std::u32string& text, int depth) {
    std::string t = utf8_encode(text);
    cmd_nested_ids_.push_back(script_.nested_texts.size());
    owner_.push_back(kNone);
    nested_depth_.push_back(depth);
    script_.nested_texts.push_back(t);
    cmd_nested_.push_back(std::move(t));
  }

  void append_placeholder() {
    roles_.resize(word_.size(), kBraceLiteral);
    roles_.insert(roles_.end(), 3, kBracePlaceholder + static_cast<uint32_t>(word_placeholders_++));
    word_ += U"$()";
    marks_.dollar = true;
    started_ = true;
  }

  // After "$(" (or a PowerShell "(" expression): the nested text up to the matching ")".
  void substitution() {
    add_nested(read_nested(s_, i_, ps_), depth_ + 1);
    append_placeholder();
  }

  void backquoted() {
    ++i_;
    std::size_t close = s_.find(kBackQuote, i_);
    std::size_t end = close == std::u32string::npos ? s_.size() : close;
    add_nested(s_.substr(i_, end - i_), depth_ + 1);
    i_ = close == std::u32string::npos ? s_.size() : close + 1;
    append_placeholder();
  }

  void arithmetic() {
    i_ += 3;
    std::u32string inner = read_nested(s_, i_, ps_);
    if (at(i_) == U')' && has(i_)) ++i_;
    marks_.arithmetic = true;
    started_ = true;
    if (!contains(inner, U"$(") && !contains(inner, U"`")) {
      word_.push_back(U'0');
      return;
    }
    if (depth_ + 1 > kShellNestingLimit) {
      // Not read any deeper; the text stays as a nested text so the markers keep their order.
      cmd_too_deep_ = true;
      script_.too_deep = true;
      add_nested(inner, depth_ + 1);
      append_placeholder();
      return;
    }
    ParseResult sub = Parser(utf8_encode(inner), dialect_, depth_ + 1, brace_words_).run();
    if (sub.script.too_deep) {
      cmd_too_deep_ = true;
      script_.too_deep = true;
    }
    if (sub.script.nested_texts.empty()) {
      word_.push_back(U'0');
      return;
    }
    std::string joined;
    int deepest = depth_ + 1;
    for (std::size_t k = 0; k < sub.script.nested_texts.size(); ++k) {
      if (k) joined.push_back('\n');
      joined += sub.script.nested_texts[k];
      deepest = std::max(deepest, sub.depth[k]);
    }
    add_nested(utf8_decode(joined), deepest);
    append_placeholder();
  }

  void ampersand(char32_t n) {
    if (redirect_pending_ && !started_) {
      if (is_digit(n) || n == U'-') {
        ++i_;
        while (i_ < s_.size() && (is_digit(s_[i_]) || s_[i_] == U'-')) ++i_;
        redirect_pending_ = false;
        redirect_output_ = false;
      } else {
        ++i_;  // ">&file": the next word is the target
      }
      return;
    }
    if (!ps_ && n == U'>') {
      end_word();
      ++i_;
      while (at(i_) == U'>' && has(i_)) ++i_;
      redirect_pending_ = true;
      redirect_output_ = true;
      return;
    }
    end_command();
    if (n == U'&') {
      i_ += 2;
      return;
    }
    ++i_;
    if (ps_) next_call_ = true;
  }

  void single_quoted() {
    if (ps_ && started_ && !word_.empty() && word_.back() == U'+') marks_.joined = true;
    ++i_;
    while (i_ < s_.size()) {
      if (s_[i_] == U'\'') {
        if (ps_ && at(i_ + 1) == U'\'' && has(i_ + 1)) {
          word_.push_back(U'\'');
          i_ += 2;
          continue;
        }
        ++i_;
        break;
      }
      word_.push_back(s_[i_]);
      ++i_;
    }
    marks_.quoted = true;
    started_ = true;
  }

  void double_quoted() {
    if (ps_ && started_ && !word_.empty() && word_.back() == U'+') marks_.joined = true;
    marks_.quoted = true;
    started_ = true;
    ++i_;
    while (i_ < s_.size()) {
      const char32_t c = s_[i_];
      const char32_t n = at(i_ + 1);
      if (c == U'"') {
        ++i_;
        return;
      }
      if (ps_ && c == kBackQuote) {
        if (!has(i_ + 1)) {
          ++i_;
        } else if (n == U'u' && at(i_ + 2) == U'{') {
          unicode_escape();
        } else {
          word_.push_back(n);
          i_ += 2;
        }
        continue;
      }
      if (!ps_ && c == U'\\' && (n == U'"' || n == U'$' || n == U'\\' || n == kBackQuote)) {
        word_.push_back(n);
        i_ += 2;
        continue;
      }
      if (c == U'$' && n == U'(') {
        if (!ps_ && at(i_ + 2) == U'(') {
          arithmetic();
        } else {
          i_ += 2;
          substitution();
        }
        continue;
      }
      if (!ps_ && c == kBackQuote) {
        backquoted();
        continue;
      }
      if (c == U'$') marks_.dollar = true;
      word_.push_back(c);
      ++i_;
    }
  }

  // PowerShell "`u{hex}" inside double quotes; `i_` is at the back-quote.
  void unicode_escape() {
    std::size_t start = i_ + 3;
    std::size_t close = s_.find(U'}', start);
    std::size_t end = close == std::u32string::npos ? s_.size() : close;
    i_ = close == std::u32string::npos ? s_.size() : close + 1;
    std::size_t k = start;
    if (k < end && s_[k] == U'+') ++k;
    bool ok = k < end;
    uint64_t v = 0;
    for (; ok && k < end; ++k) {
      if (!is_hex(s_[k])) {
        ok = false;
        break;
      }
      v = v * 16 + hex_value(s_[k]);
      if (v > 0xFFFFFFFFu) ok = false;
    }
    word_.push_back(ok && valid_scalar(v) ? static_cast<char32_t>(v) : U'?');
  }

  // Bash $'…'. The string ends at the first quote that no backslash escapes: a quote after
  // an escaped backslash ($'a\\') ends it, as it does in Bash, so text after it is not
  // swallowed into the word.
  void ansi_c() {
    i_ += 2;
    auto control_safe = [](uint64_t v) -> char32_t {
      if (!valid_scalar(v) || v < 32 || (v >= 127 && v <= 159)) return U' ';
      return static_cast<char32_t>(v);
    };
    while (i_ < s_.size()) {
      const char32_t c = s_[i_];
      if (c == U'\'') {
        ++i_;
        break;
      }
      if (c != U'\\') {
        word_.push_back(c);
        ++i_;
        continue;
      }
      if (!has(i_ + 1)) {
        word_.push_back(U'\\');
        ++i_;
        break;
      }
      const char32_t e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case U'a': case U'b': case U'e': case U'f': case U'n': case U'r': case U't': case U'v':
          word_.push_back(U' ');
          continue;
        case U'x': case U'u': case U'U': {
          std::size_t most = e == U'x' ? 2 : e == U'u' ? 4 : 8;
          uint64_t v = 0;
          std::size_t got = 0;
          while (got < most && i_ < s_.size() && is_hex(s_[i_])) {
            v = v * 16 + hex_value(s_[i_]);
            ++i_;
            ++got;
          }
          word_.push_back(got == 0 ? U' ' : control_safe(v));
          continue;
        }
        default:
          break;
      }
      if (e >= U'0' && e <= U'7') {
        uint64_t v = e - U'0';
        std::size_t got = 1;
        while (got < 3 && i_ < s_.size() && s_[i_] >= U'0' && s_[i_] <= U'7') {
          v = v * 8 + (s_[i_] - U'0');
          ++i_;
          ++got;
        }
        word_.push_back(control_safe(v));
        continue;
      }
      word_.push_back(control_safe(e));
    }
    marks_.quoted = true;
    started_ = true;
  }

  void backslash(bool has_n, char32_t n) {
    if (!has_n || n == U'\n') {
      i_ += has_n ? 2 : 1;
      return;
    }
    if (n == U' ') {
      word_.push_back(U' ');
      marks_.quoted = true;
      started_ = true;
      i_ += 2;
      return;
    }
    // The backslash is kept as a Windows separator (C:\Users typed unquoted in Git Bash),
    // except before a dot: Bash reads .\. as .., and a separator there would hide the step up.
    const bool dot = n == U'.' && !cmd_;
    if (!dot && (word_.empty() || word_.front() != U'-')) word_.push_back(U'\\');
    word_.push_back(n);
    started_ = true;
    i_ += 2;
  }

  void redirection(char32_t c, char32_t n) {
    if (started_ && digits_only(word_)) {
      reset_word();  // a descriptor number such as the 2 of 2>
    } else {
      end_word();
    }
    const bool output = c == U'>' || n == U'>';
    ++i_;
    while (at(i_) == U'>' && has(i_)) ++i_;
    if (c == U'>' && at(i_) == U'|' && has(i_)) ++i_;
    redirect_pending_ = true;
    redirect_output_ = output;
  }

  void here_doc_operator() {
    if (started_ && digits_only(word_)) {
      reset_word();
    } else {
      end_word();
    }
    i_ += 2;
    if (at(i_) == U'-' && has(i_)) ++i_;
    while (has(i_) && (s_[i_] == U' ' || s_[i_] == U'\t')) ++i_;
    std::u32string delimiter;
    while (i_ < s_.size()) {
      const char32_t c = s_[i_];
      if (is_white_space(c) || c == U'&' || c == U')' || c == U';' || c == U'<' || c == U'>' || c == U'|') break;
      if (c != U'"' && c != U'\'' && c != U'\\') delimiter.push_back(c);
      ++i_;
    }
    if (!delimiter.empty()) here_docs_.push_back(std::move(delimiter));
  }

  // After a line feed: the bodies of the pending here-documents, one after the other.
  void read_here_docs() {
    for (const std::u32string& delimiter : here_docs_) {
      std::u32string body;
      while (i_ < s_.size()) {
        std::size_t eol = s_.find(U'\n', i_);
        std::size_t end = eol == std::u32string::npos ? s_.size() : eol;
        std::u32string line = s_.substr(i_, end - i_);
        i_ = eol == std::u32string::npos ? s_.size() : eol + 1;
        std::size_t a = 0;
        std::size_t b = line.size();
        while (a < b && is_white_space(line[a])) ++a;
        while (b > a && is_white_space(line[b - 1])) --b;
        if (std::u32string_view(line).substr(a, b - a) == delimiter) break;
        body += line;
        body.push_back(U'\n');
      }
      if (!script_.commands.empty()) script_.commands.back().here_doc = utf8_encode(body);
    }
    here_docs_.clear();
  }

  // PowerShell @'…'@ and @"…"@; `i_` is at the "@".
  void here_string(char32_t quote) {
    i_ += 2;
    const std::u32string closing{U'\n', quote, U'@'};
    std::size_t close = s_.find(closing, i_);
    std::size_t end = close == std::u32string::npos ? s_.size() : close;
    std::u32string body = s_.substr(i_, end - i_);
    i_ = close == std::u32string::npos ? s_.size() : close + 3;
    marks_.quoted = true;
    started_ = true;
    if (quote == U'\'') {
      word_ += body;
      return;
    }
    std::size_t k = 0;
    while (k < body.size()) {
      if (body[k] == U'$' && k + 1 < body.size() && body[k + 1] == U'(') {
        k += 2;
        add_nested(read_nested(body, k, true), depth_ + 1);
        append_placeholder();
        continue;
      }
      if (body[k] == U'$') marks_.dollar = true;
      word_.push_back(body[k]);
      ++k;
    }
  }

  void open_paren(char32_t n) {
    if (ps_ && !started_ && !redirect_pending_ && !words_.empty() &&
        (words_[0].quoted || !powershell_keyword(unicode_lower(words_[0].text)))) {
      ++i_;
      substitution();  // a new expression such as Write-Output (Get-Date)
      return;
    }
    std::optional<std::string> label;
    if (started_) {
      label = utf8_encode(word_);
    } else if (!words_.empty()) {
      std::string first = unicode_lower(words_[0].text);
      if ((first == "function" || first == "filter") && words_.size() >= 2) {
        label = words_.back().text;
      } else if (first == "param") {
        label = "param";
      }
    }
    if (!ps_ && redirect_pending_ && !started_) {
      redirect_pending_ = false;
      redirect_output_ = false;
      label = "<(";
    }
    const bool had_word = started_;
    if (started_) marks_.before_paren = true;
    const std::size_t before = script_.commands.size();
    end_command();
    if (!ps_ && had_word && n == U')' && script_.commands.size() > before) {
      script_.commands.back().function_header = true;
    }
    label_ = std::move(label);
    ++i_;
  }

  std::u32string s_;
  std::size_t i_ = 0;
  const bool ps_;
  const bool cmd_;
  const ShellDialect dialect_;
  const int depth_;
  std::size_t* brace_words_;
  ShellScript script_;
  std::vector<std::size_t> owner_;
  std::vector<int> nested_depth_;

  // The command being read.
  std::vector<ShellWord> words_;
  std::vector<std::string> cmd_nested_;
  std::vector<std::size_t> cmd_nested_ids_;
  bool cmd_too_deep_ = false;
  bool carried_too_deep_ = false;
  bool leading_assignments_ = true;  // every word of the command so far is an assignment

  // The word being read. `roles_` lags behind `word_`: characters past its end are literal.
  std::u32string word_;
  std::vector<uint32_t> roles_;
  std::size_t word_placeholders_ = 0;  // "$()" marks in the word
  ShellWord marks_;
  bool started_ = false;

  std::vector<std::u32string> here_docs_;
  std::optional<std::string> label_;
  bool redirect_pending_ = false;
  bool redirect_output_ = false;
  bool next_piped_ = false;
  bool next_call_ = false;
  bool here_string_next_ = false;
};

ShellCommand too_deep_command() {
  ShellCommand cmd;
  ShellWord w;
  w.text = "$()";
  w.dollar = true;
  cmd.words.push_back(std::move(w));
  cmd.too_deep = true;
  return cmd;
}

void mark_too_deep(std::vector<ShellCommand>& out, std::size_t holder) {
  if (holder == kNone) {
    out.push_back(too_deep_command());
  } else {
    out[holder].too_deep = true;
  }
}

}  // namespace

ShellScript shell_script_parse(std::string_view text, ShellDialect dialect) {
  std::size_t brace_words = 0;
  return Parser(text, dialect, 0, &brace_words).run().script;
}

std::vector<ShellCommand> shell_script_commands(std::string_view text, ShellDialect dialect) {
  struct Item {
    std::string text;
    int depth;
    std::size_t holder;  // the command (index in `out`) whose word held this text
  };
  std::vector<ShellCommand> out;
  std::size_t brace_words = 0;
  // A work list instead of recursion, so deep nesting cannot exhaust the stack.
  std::vector<Item> work;
  work.push_back(Item{std::string(text), 0, kNone});
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    if (item.depth > kShellNestingLimit) {
      mark_too_deep(out, item.holder);
      continue;
    }
    ParseResult r = Parser(item.text, dialect, item.depth, &brace_words).run();
    const std::size_t base = out.size();
    bool marked = false;
    for (const ShellCommand& cmd : r.script.commands) marked = marked || cmd.too_deep;
    if (out.empty()) {
      out = std::move(r.script.commands);  // the usual case: one long script, not moved again
    } else {
      // push_back alone: a reserve of the exact size here would give up the geometric growth
      // and move every command again for every nested text.
      for (ShellCommand& cmd : r.script.commands) out.push_back(std::move(cmd));
    }
    if (r.script.too_deep && !marked) mark_too_deep(out, item.holder);
    for (std::size_t k = r.script.nested_texts.size(); k-- > 0;) {
      std::size_t holder = r.owner[k] == kNone ? item.holder : base + r.owner[k];
      work.push_back(Item{std::move(r.script.nested_texts[k]), r.depth[k], holder});
    }
  }
  return out;
}

}  // namespace tv
