// Command word preparation; see prepare.h.
#include "engine/permit/shell/prepare.h"

#include <array>
#include <string>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/variables.h"

namespace tv {
namespace {

// Options whose value after a colon is always split off.
constexpr std::array<std::string_view, 13> kColonOptions = {
    "-c",           "-o",           "-d",          "-path",       "-target",
    "-outfile",     "-filepath",    "-childpath",  "-literalpath", "-destination",
    "-inputobject", "-destinationpath", "-workingdirectory"};

ShellWord plain_word(std::string text) {
  ShellWord w;
  w.text = std::move(text);
  return w;
}

// The byte length of the variable reference at the start of the text; 0 when none or when
// its name is empty.
std::size_t leading_reference_bytes(std::string_view text) {
  const std::u32string chars = utf8_decode(text);
  auto ref = shell_variable_reference_parse(chars, 0);
  if (!ref || ref->name.empty()) return 0;
  return utf8_encode(std::u32string_view(chars).substr(0, ref->end)).size();
}

void drop_casts(std::vector<ShellWord>& words) {
  while (!words.empty() && words.front().text.starts_with('[')) {
    const std::string& t = words.front().text;
    const std::size_t close = t.find(']');
    if (close == std::string::npos) return;
    if (close + 1 == t.size()) {
      if (words.size() >= 2 && (words[1].text.starts_with('[') || words[1].text.starts_with('$'))) {
        words.erase(words.begin());
        continue;
      }
      return;
    }
    const char next = t[close + 1];
    if (next != '$' && next != '[') return;
    words.front().text = t.substr(close + 1);
  }
}

void split_assignment(std::vector<ShellWord>& words) {
  if (words.empty() || !words.front().text.starts_with('$')) return;
  const ShellWord first = words.front();
  const std::size_t ref = leading_reference_bytes(first.text);
  if (ref == 0) return;
  if (ref < first.text.size()) {
    const std::string rest = first.text.substr(ref);
    auto op = shell_assignment_operator(rest);
    if (!op) return;
    std::vector<ShellWord> parts = {plain_word(first.text.substr(0, ref)), plain_word(*op)};
    if (rest.size() > op->size()) {
      ShellWord value = first;
      value.text = rest.substr(op->size());
      value.redirect_target = false;
      value.redirect_output = false;
      parts.push_back(std::move(value));
    }
    words.erase(words.begin());
    words.insert(words.begin(), parts.begin(), parts.end());
    return;
  }
  if (words.size() < 2) return;
  const ShellWord second = words[1];
  auto op = shell_assignment_operator(second.text);
  if (!op || second.text.size() <= op->size()) return;
  ShellWord value = second;
  value.text = second.text.substr(op->size());
  words[1] = plain_word(*op);
  words.insert(words.begin() + 2, std::move(value));
}

void split_colon_options(std::vector<ShellWord>& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (!t.starts_with('-')) continue;
    const std::size_t colon = t.find(':');
    if (colon == std::string::npos || colon < 2 || colon + 1 == t.size()) continue;
    bool letters = true;
    for (std::size_t k = 1; k < colon; ++k) letters = letters && ascii_letter(t[k]);
    if (!letters) continue;
    const std::string option = t.substr(0, colon);
    const std::string value_text = t.substr(colon + 1);
    const std::string lower = ascii_lower(option);
    bool listed = false;
    for (std::string_view o : kColonOptions) listed = listed || o == lower;
    if (!listed && !shell_word_looks_like_path(value_text) && !shell_word_looks_like_location(value_text)) continue;
    ShellWord value = words[i];
    value.text = value_text;
    words[i] = plain_word(option);
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(value));
    ++i;  // go on behind the inserted value
  }
}

}  // namespace

std::vector<ShellWord> shell_words_prepare(const std::vector<ShellWord>& words) {
  std::vector<ShellWord> out = words;
  drop_casts(out);
  split_assignment(out);
  split_colon_options(out);
  return out;
}

}  // namespace tv
