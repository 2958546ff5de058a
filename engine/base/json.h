// The one light header through which JSON values pass between modules. Files that
// build or read JSON include <nlohmann/json.hpp> (it is in the precompiled header).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tv {
/// JSON value that keeps the insertion order of object keys.
using Json = nlohmann::ordered_json;
}  // namespace tv

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace tv {

/// Compact text of a value; invalid UTF-8 in strings is replaced, so writing never fails.
std::string json_dump(const Json& value);

/// The one strict reader: the whole text must be one JSON value, an object key may not
/// appear twice, and integers stay integers (fractions stay fractions). The error text
/// names what was wrong.
Result<Json> json_parse_strict(std::string_view text);

/// Lenient reader (duplicate keys: the last one wins); for texts the system wrote itself.
Result<Json> json_parse(std::string_view text);

/// The member `key` of an object; a null value when it is missing or `object` is no object.
const Json& json_member(const Json& object, std::string_view key);

/// The member `key` when it is a string; none when it is missing or of another type.
std::optional<std::string> json_text_member(const Json& object, std::string_view key);

}  // namespace tv
