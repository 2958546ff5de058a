// The helper verbs: an agent session that the engine started runs `tollivane-helper VERB`
// (the hook program with `helper` first) to reach the engine. The program checks the verb,
// the session's environment and the verb's file, sends one request line over the host
// link, prints the engine's words for the agent and ends with 0 (done) or 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tv {

/// The most bytes of a file a helper command hands over: well above the longest brief
/// (200,000 characters of up to 4 bytes each, in UTF-16 or UTF-8), and never more.
inline constexpr size_t kHelperFileMost = size_t{4} << 20;
/// The problem of a brief whose body is too long, and of any file past kHelperFileMost.
inline constexpr std::string_view kBriefTooLong =
    "the brief is longer than 200000 characters; name the files to read instead of copying them";

/// Runs the helper mode on the whole argument list ("helper" first); prints one line and
/// gives the exit code.
int hook_helper_run(const std::vector<std::string>& args);

/// A file's bytes as text: UTF-16 with its byte order mark decoded, a UTF-8 mark dropped,
/// else UTF-8. A text that cannot be decoded gives the reason why (second alternative).
struct WrittenFileReason {
  std::string reason;
};
std::variant<std::string, WrittenFileReason> check_written_file_text(std::string_view bytes);

}  // namespace tv
