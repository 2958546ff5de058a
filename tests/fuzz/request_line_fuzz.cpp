// Any UTF-8 line as a request line after the hello: it gives either a request object or a
// refusal line that is itself one JSON object with `id` null, never both, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/link/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  // The engine ends a connection on a line that is not UTF-8 before reading it.
  if (!tv::utf8_valid(line)) return 0;
  auto read = tv::request_line_read(line);
  if (read.request && !read.refusal.empty()) std::abort();
  if (read.request && !read.request->is_object()) std::abort();
  if (!read.refusal.empty()) {
    auto answer = tv::json_parse_strict(read.refusal);
    if (!answer || !answer->is_object() || !(*answer)["id"].is_null()) std::abort();
    if ((*answer)["refused"]["code"] != "bad_request") std::abort();
  }
  return 0;
}
