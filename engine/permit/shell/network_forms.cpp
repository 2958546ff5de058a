// Network, upload and container forms; see network_forms.h.
#include "engine/permit/shell/network_forms.h"

#include <array>

#include "engine/base/unicode.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace network_forms {

constexpr std::array<std::string_view, 4> kAlwaysUpload = {"-T", "--upload-file", "--post-file", "--body-file"};
constexpr std::array<std::string_view, 7> kFileUpload = {"-F",     "-d",         "--form",          "--data",
                                                         "--data-raw", "--data-binary", "--data-urlencode"};
constexpr std::array<std::string_view, 4> kLocalHosts = {"localhost", "127.0.0.1", "[::1]", "0.0.0.0"};

bool url_is_local(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = url.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  // A port at the end: ":" and digits.
  const std::size_t colon = host.find_last_of(':');
  if (colon != std::string_view::npos && host.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return shell_name_in(kLocalHosts, host);
}

}  // namespace network_forms

bool shell_words_upload_option(std::span<const ShellWord> words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (shell_name_in(network_forms::kAlwaysUpload, t)) return true;
    if (shell_name_in(network_forms::kFileUpload, t) && words[i + 1].text.find('@') != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool shell_words_any_remote_host(std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (w.text.find('@') != std::string::npos || w.text.find("::") != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> shell_words_urls(std::span<const ShellWord> words, const ShellCheck& check, bool urls_only) {
  std::vector<std::string> urls;
  for (const ShellWord& w : words) {
    std::string text = unicode_lower(shell_word_expand(check, w.text));
    const bool url = text.find("://") != std::string::npos;
    // host::module names an rsync daemon on another machine just as user@host:path does.
    const bool remote = !urls_only && ((text.find('@') != std::string::npos && text.find(':') != std::string::npos) ||
                                       text.find("::") != std::string::npos);
    if (url || remote) urls.push_back(std::move(text));
  }
  return urls;
}

bool urls_all_local(std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (!network_forms::url_is_local(t)) return false;
  }
  return true;
}

std::optional<std::size_t> text_find_eq_at(std::string_view text) {
  const std::size_t at = text.find("=@");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool container_subcommand_runs(std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (t == "create" || t == "exec" || t == "run") return true;
  }
  return false;
}

std::optional<std::size_t> text_host_colon(std::string_view text) {
  // The colon of a drive letter (C:/data) is no separator; one behind a slash (/:/host) is.
  const bool drive = text.size() >= 2 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
  for (std::size_t i = drive ? 2 : 1; i < text.size(); ++i) {
    if (text[i] == ':') return i;
  }
  return std::nullopt;
}

std::optional<std::string> mount_spec_source(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece.starts_with("source=")) return std::string(piece.substr(7));
    if (piece.starts_with("src=")) return std::string(piece.substr(4));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

std::string container_host_folder(std::string_view word) {
  if (word.starts_with("--volume=")) {
    word.remove_prefix(9);
  } else if (word.starts_with("--mount=")) {
    word.remove_prefix(8);
  }
  if (auto source = mount_spec_source(word)) return *source;
  if (auto colon = text_host_colon(word)) return std::string(word.substr(0, *colon));
  return std::string(word);
}

}  // namespace tv
