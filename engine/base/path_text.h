// Path texts without the file system: cleaning a path, removing the Windows verbatim
// prefix, and the comparison key under which two paths name the same place. These are the
// shared path helpers of the whole engine, the shell analysis and the hook program.
#pragma once

#include <string>
#include <string_view>

namespace tv {

/// The path with `\` turned into `/`, empty and "." parts dropped and ".." applied (a ".."
/// with nothing before it, or right after a lone drive such as "C:", is dropped), joined
/// with `\`; a text that begins with `/` (also "//", which Bash on Linux reads as the root)
/// is joined with `/` and keeps one. "\\x", "/\x", "//?/" and "//./" stay Windows forms.
std::string path_clean(std::string_view path);

/// For a path that already uses `/`: removes a leading "//?/" or "//./", and turns a
/// following "unc/" (any case) into "//". Any other text comes back unchanged.
std::string path_strip_verbatim(std::string_view path);

/// Whether the file system compares names without regard to case. Linux compares them
/// exactly: /srv/Proj and /srv/proj are two folders, so their keys differ too.
#ifdef _WIN32
inline constexpr bool kPathKeysFoldCase = true;
#else
inline constexpr bool kPathKeysFoldCase = false;
#endif

/// The comparison key: separators as `/`, verbatim prefix removed, empty and "." parts
/// dropped, ".." applied, no leading `/`; lower-cased only where the file system folds
/// case (kPathKeysFoldCase). Equal keys name the same place.
std::string path_key(std::string_view path);

}  // namespace tv
