// Any text through the shell parser in both dialects, its command listing included
// (nested scripts followed to their limit): no crash, no leak, no undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/permit/shell/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the dialect, the rest is the command text.
  auto dialect = (data[0] & 1) ? tv::ShellDialect::powershell : tv::ShellDialect::bash;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)tv::shell_script_parse(text, dialect);
  (void)tv::shell_script_commands(text, dialect);
  return 0;
}
