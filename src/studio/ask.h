// The studio command `ask`: every operation of the page comes here with a computer, a
// name and arguments, and goes to another computer through the local engine, to the
// local engine, or to the dispatcher inside the studio. Answers and refusals pass through
// unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/json.h"
#include "engine/link/caller.h"

namespace tv {

struct Engine;

/// What the page receives: the answer's JSON text, or the refusal's JSON text.
struct AskOutcome {
  bool answered = false;
  std::string json;
};

/// A file carried to another computer is at most this large (64 MiB).
inline constexpr uint64_t kCarryLimit = 67108864;

/// Routes one call. `computer` is the page's value (a string names a computer; anything
/// else means this one).
AskOutcome ask_route(const Engine& engine, const Json& computer, std::string_view op, const Json& args);

/// Reads the command's payload ({computer, op, args}) and routes it.
AskOutcome ask_payload_route(const Engine& engine, const Json& payload);

/// The operation for another computer, as the local engine's `ask` with {computer, op, args}.
EngineReply ask_remote(EngineLinkHolder& holder, const std::string& computer, std::string_view op,
                       const Json& args);

/// `attach_paths` for another computer: each file of `paths` read here and sent as
/// `attach_bytes`, one after another; the array of {path, attachment, error}.
Json attach_paths_carry(EngineLinkHolder& holder, const std::string& computer, const Json& args);

/// The bytes of one file to carry, or the entry's error text: a file that is not regular
/// is refused, a larger one than the limit is refused before or while it is read (never
/// more than the limit and one byte is read).
std::expected<std::string, std::string> carry_file_read(const std::string& path, uint64_t limit = kCarryLimit);

}  // namespace tv
