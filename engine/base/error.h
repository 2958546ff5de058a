// The error value that fallible operations return, and the Result alias built on it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tv {

/// A failure with a sentence for the person and, optionally, the lower-level cause.
struct Error {
  std::string text;
  std::string cause;
  /// Set when the store itself failed (disk full, I/O, read-only or damaged file), so
  /// that the caller reports a storage failure rather than a fault of the request.
  bool storage = false;

  Error() = default;
  explicit Error(std::string t, std::string c = {}) : text(std::move(t)), cause(std::move(c)) {}

  /// The text, followed by ": " and the cause when there is one.
  std::string display() const { return cause.empty() ? text : text + ": " + cause; }
};

template <class T>
using Result = std::expected<T, Error>;

/// The failure with that text. Out of line: g++ 12 warns falsely (-Warray-bounds) when
/// the string move it contains is inlined next to a long literal.
std::unexpected<Error> fail_text(std::string&& text);

/// Shorthand for returning a failure: `return fail("cannot open ", path);`
template <class... Parts>
std::unexpected<Error> fail(Parts&&... parts) {
  std::string s;
  (s.append(std::forward<Parts>(parts)), ...);
  return fail_text(std::move(s));
}

}  // namespace tv
