// The host of an absolute URL, as the URL Standard's parser finds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv {

/// An http or https address as the URL Standard's parser reads it, for the places that keep
/// a person's web address (a project's site, its sitemap).
struct WebUrl {
  std::string scheme;          // "http" or "https"
  bool has_credentials = false;  // a user name or a password was given
  std::string host;            // as serialised: lower-case domain, dotted IPv4, [IPv6]
  bool host_is_ip = false;
  std::string port;            // empty when absent or the scheme's default
  std::string path;            // serialised, starting with "/"
  std::optional<std::string> query;  // without its "?"
  /// scheme://host[:port]path[?query]: the standard serialisation without the fragment
  /// (and without credentials, which callers refuse).
  std::string href() const;
};

/// Parses an absolute http or https address; nothing for any other scheme or a failure.
std::optional<WebUrl> web_url_parse(std::string_view text);

/// The lower-cased host of an absolute URL (IPv6 in brackets, no port) without a leading
/// "www."; nothing when the text is no absolute URL or the URL has no host.
std::optional<std::string> url_host(std::string_view text);

}  // namespace tv
