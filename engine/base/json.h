// The one light header through which JSON values pass between modules. Files that
// build or read JSON include <nlohmann/json.hpp> (it is in the precompiled header).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tv {
/// JSON value that keeps the insertion order of object keys.
using Json = nlohmann::ordered_json;
}  // namespace tv

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace tv {

/// Compact text of a value; invalid UTF-8 in strings is replaced, so writing never fails.
std::string json_dump(const Json& value);

/// How deep arrays and objects may nest in a text that is read; deeper input is refused,
/// so no reader, copy or writer of a value recurses further than this.
inline constexpr size_t kJsonDepthLimit = 512;

/// The one strict reader: the whole text must be one JSON value, an object key may not
/// appear twice, integers stay integers (fractions stay fractions) and nesting stays within
/// kJsonDepthLimit. Time and memory grow linearly with the text. The error text names what
/// was wrong.
Result<Json> json_parse_strict(std::string_view text);

/// Lenient reader (a repeated key keeps its first place and takes the last value), with the
/// same depth limit; for texts the system wrote itself and files others may have edited.
/// On a syntax error `error_byte`, when given, is the library's 1-based byte position of
/// it; 0 when the failure has no place (a NUL byte, nesting too deep).
Result<Json> json_parse(std::string_view text, size_t* error_byte = nullptr);

/// The member `key` of an object; a null value when it is missing or `object` is no object.
const Json& json_member(const Json& object, std::string_view key);

/// The member `key` when it is a string; none when it is missing or of another type.
std::optional<std::string> json_text_member(const Json& object, std::string_view key);

}  // namespace tv
