// Path texts without the file system; see path_text.h.
#include "engine/base/path_text.h"

#include <vector>

#include "engine/base/unicode.h"

namespace tv {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_drive_part(std::string_view part) { return part.size() == 2 && is_ascii_letter(part[0]) && part[1] == ':'; }

std::string forward_slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The parts of a `/`-separated path with empty and "." parts dropped and ".." applied.
std::vector<std::string_view> resolved_parts(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && !is_drive_part(kept.back())) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  return kept;
}

std::string joined(const std::vector<std::string_view>& parts, char separator) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(separator);
    out.append(parts[k]);
  }
  return out;
}

}  // namespace

std::string path_clean(std::string_view path) {
  std::string p = forward_slashes(path);
  std::vector<std::string_view> parts = resolved_parts(p);
  // Bash on Linux reads a leading "//" as the root, like "/": //home is /home. Written with
  // backslashes, or as the Windows verbatim forms //?/ and //./, it stays a Windows form.
  const bool verbatim = path.starts_with("//?/") || path.starts_with("//./");
  const bool rooted = path.starts_with('/') && !(path.starts_with("/\\") || verbatim);
  if (rooted) return "/" + joined(parts, '/');
  return joined(parts, '\\');
}

std::string path_strip_verbatim(std::string_view path) {
  if (!(path.starts_with("//?/") || path.starts_with("//./"))) return std::string(path);
  std::string_view rest = path.substr(4);
  if (rest.size() >= 4 && ascii_lower(rest.substr(0, 4)) == "unc/") return "//" + std::string(rest.substr(4));
  return std::string(rest);
}

std::string path_key(std::string_view path) {
  std::string p = path_strip_verbatim(forward_slashes(path));
  std::string key = joined(resolved_parts(p), '/');
  if (kPathKeysFoldCase) return unicode_lower(key);
  // A drive letter names the same drive in either case, wherever a Windows path is met.
  if (key.size() >= 2 && key[1] == ':' && is_ascii_letter(key[0]) && (key.size() == 2 || key[2] == '/'))
    key[0] = static_cast<char>(key[0] | 0x20);
  return key;
}

}  // namespace tv
