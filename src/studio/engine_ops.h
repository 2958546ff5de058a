// The table `engine_ops`: the 341 operations that the studio always sends to the local
// engine, whatever its own dispatcher knows. A test holds each of them to the engine's
// operation table (registered, or listed as not yet built).
#pragma once

#include <span>
#include <string_view>

namespace tv {

/// The names in their fixed order.
std::span<const std::string_view> engine_ops();
/// Exact, case-sensitive lookup.
bool engine_op_listed(std::string_view op);

}  // namespace tv
