// What a command that talks to a web server may be handed: no value the machine fills in,
// only web addresses, no option that uploads, posts or writes a file; and the look of curl,
// walked with curl's own option grammar.
#pragma once

#include <span>
#include <string_view>

#include "engine/permit/looks/words.h"

namespace tv {

/// An objection when a word reads a name that the command text did not set itself (an
/// environment value, a secret the machine holds) and so may send it to a server.
LookOutcome look_server_names(const LookContext& looks, std::span<const LookWord> words);

/// An objection unless the text begins with "http://" or "https://" in any case.
LookOutcome look_web_address(std::string_view text);

/// An objection when a curl option (name without dashes) with this value does more than
/// fetch: posts, reads headers or cookies from a file, writes what comes back.
LookOutcome look_curl_option(std::string_view name, std::string_view value);

/// Empty when curl only fetches from web addresses with options known to only look.
LookOutcome look_curl(const LookContext& looks, std::span<const LookWord> words);

}  // namespace tv
