// The kind of a tool request, as the permission gate sorts it and the shell analysis
// gives it for a command text. Only the enumeration lives here, so the shell analysis (and
// with it the hook program) needs nothing of the permission settings.
#pragma once

#include <cstdint>

namespace tv {

/// The kind of a tool request. The order is fixed: it is the sort order of every list.
enum class PermitKind : uint8_t {
  read_inside,
  read_outside,
  edit_inside,
  edit_outside,
  delete_inside,
  delete_outside,
  command_inside,
  command_outside,
  destructive,
  web,
  install,
  extension,
  other,
};
inline constexpr int kPermitKindCount = 13;

}  // namespace tv
