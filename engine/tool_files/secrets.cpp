// E-mail addresses masked. See secrets.h.
#include "engine/tool_files/secrets.h"

namespace tv {

namespace {

bool mail_lower_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool mail_local_char(char c) {
  return mail_lower_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool mail_domain_char(char c) { return mail_lower_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// The end of the address whose "@" is at `at` (the domain: some name characters, a dot and
// at least two letters, the longest such), or 0 when the text after it is no domain.
size_t mail_domain_end(std::string_view text, size_t at) {
  size_t run_end = at + 1;
  while (run_end < text.size() && mail_domain_char(text[run_end])) ++run_end;
  // The last dot with a name before it and two letters after it decides, as a greedy
  // pattern that gives back one character at a time would.
  for (size_t dot = run_end; dot-- > at + 2;) {
    if (text[dot] != '.') continue;
    size_t letters = dot + 1;
    while (letters < run_end && mail_lower_letter(text[letters])) ++letters;
    if (letters - dot - 1 >= 2) return letters;
  }
  return 0;
}

}  // namespace

std::pair<std::string, std::vector<size_t>> email_addresses_mask(std::string_view text) {
  std::string out;
  std::vector<size_t> ends;
  size_t copied = 0;
  size_t local_start = 0;  // where the run of local-part characters before the current place began
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '@' && i > local_start && i >= copied) {
      if (const size_t end = mail_domain_end(text, i)) {
        out.append(text.substr(copied, local_start - copied));
        out += "[email removed]";
        ends.push_back(out.size());
        copied = end;
        i = end - 1;
        local_start = end;
        continue;
      }
    }
    if (!mail_local_char(c)) local_start = i + 1;
  }
  out.append(text.substr(copied));
  return {out, ends};
}

}  // namespace tv
