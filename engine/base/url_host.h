// The host of an absolute URL, as the URL Standard's parser finds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv {

/// The lower-cased host of an absolute URL (IPv6 in brackets, no port) without a leading
/// "www."; nothing when the text is no absolute URL or the URL has no host.
std::optional<std::string> url_host(std::string_view text);

}  // namespace tv
