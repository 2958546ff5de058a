// One bounded GET of a small document from the web (a resolver's JSON answer, a build list,
// a signature). Each call makes its own client; the body is never read past the caller's
// limit, so a broken or hostile server cannot make the caller hold more than it can use.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tv {

/// How long a fetch may take; the defaults are the ones every caller uses.
struct HttpGetLimits {
  long connect_seconds = 15;
  long total_seconds = 60;
  long redirects = 5;
};

/// GETs `url` (http or https; redirects only to http or https; certificates verified; no
/// proxy). The body when it is at most `limit` bytes; otherwise an error text: the address,
/// ": " and the failure, or the address, " is longer than <limit> bytes".
std::expected<std::string, std::string> http_get_limited(std::string_view url, size_t limit,
                                                         const HttpGetLimits& limits = {});

}  // namespace tv
