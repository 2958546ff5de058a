// A studio's link to a real engine process for tests: requests by id (also sent back to
// back without waiting), the answers matched by id, and the pushes that arrive between.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json.h"
#include "engine/link/caller.h"
#include "engine/link/engine_file.h"

namespace tv::test {

class StudioLink {
 public:
  explicit StudioLink(const EngineInfo& info);
  ~StudioLink();

  /// Sends the request and waits for its answer (null when the link ended first).
  Json ask(const std::string& op, const Json& args);
  /// Sends the request without waiting; its id.
  int64_t send(const std::string& op, const Json& args);
  /// The answer of an earlier send (null when the link ended first).
  Json answer(int64_t id);
  /// Writes raw bytes.
  void send_raw(const std::string& text);
  /// The next push named so, waiting up to five seconds.
  std::optional<Json> push_named(const std::string& name);
  /// The next line, or null at the end of the link.
  Json next_line();
  std::vector<Json> pushes;

 private:
  std::optional<EngineStream> stream_;
  std::map<int64_t, Json> answers_;
  int64_t next_ = 0;
};

/// The whole file, or empty when it cannot be read.
std::string file_text(const std::string& path);

}  // namespace tv::test
