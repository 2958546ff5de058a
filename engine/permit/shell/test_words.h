// Test helpers: shell words made from plain texts.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "engine/permit/shell/parser.h"

namespace tv::test {

inline ShellWord word(std::string text, bool quoted = false) {
  ShellWord w;
  w.text = std::move(text);
  w.quoted = quoted;
  return w;
}

inline std::vector<ShellWord> words(std::initializer_list<const char*> texts) {
  std::vector<ShellWord> out;
  for (const char* t : texts) out.push_back(word(t));
  return out;
}

}  // namespace tv::test
