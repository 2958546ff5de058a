// Any bytes through both forms of the JSON reader: no crash, no leak, no undefined
// behaviour; what the strict form accepts is written back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = tv::json_parse_strict(text);
  size_t at = 0;
  auto lenient = tv::json_parse(text, &at);
  // Whatever the strict form reads, the lenient one reads too.
  if (strict && !lenient) std::abort();
  if (strict) {
    auto again = tv::json_parse_strict(tv::json_dump(*strict));
    if (!again) std::abort();
    // Texts with invalid UTF-8 are replaced when written: compare only clean ones.
    if (tv::json_dump(*again) != tv::json_dump(*strict)) std::abort();
  }
  return 0;
}
