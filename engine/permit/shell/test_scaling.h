// Long command texts for the scaling test and the analysis benchmark: each shape repeats one
// piece of shell up to about the asked number of bytes and ends with a deletion outside the
// project, so a check that stops reading early is seen as well as one that reads slowly.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tv::test {

inline constexpr const char* kScalingTail = "rm -rf /srv/victim";

/// `piece` repeated until the text holds about `bytes` bytes, then `tail`.
inline std::string scaling_repeat(const std::string& head, const std::string& piece, std::size_t bytes,
                                  const std::string& tail) {
  std::string out = head;
  out.reserve(bytes + piece.size() + tail.size());
  while (out.size() + piece.size() <= bytes) out += piece;
  return out + tail;
}

/// A pipe of stages of seven bytes ("sort | "): 70 KB is ten thousand stages.
inline std::string scaling_pipe(std::size_t bytes) { return scaling_repeat("", "sort | ", bytes, kScalingTail); }

struct ScalingShape {
  std::string name;
  std::function<std::string(std::size_t)> make;
};

inline std::vector<ScalingShape> scaling_shapes() {
  return {
      {"pipe", scaling_pipe},
      {"and-list", [](std::size_t n) { return scaling_repeat("", "true && ", n, kScalingTail); }},
      {"lines", [](std::size_t n) { return scaling_repeat("", "echo hi > build/out.txt\n", n, kScalingTail); }},
      {"substitutions",
       [](std::size_t n) { return scaling_repeat("", "echo $(date) \"$(pwd)/x\"; ", n, kScalingTail); }},
      {"here-document",
       [](std::size_t n) {
         return scaling_repeat("cat <<'EOF' > build/notes.txt\n", "a line that names /etc/hosts\n", n,
                               std::string("EOF\n") + kScalingTail);
       }},
      {"braces", [](std::size_t n) { return scaling_repeat("", "cp build/x{,.bak}; ", n, kScalingTail); }},
      {"long word",
       [](std::size_t n) { return scaling_repeat("echo \"", "some words ", n, std::string("\"; ") + kScalingTail); }},
  };
}

}  // namespace tv::test
