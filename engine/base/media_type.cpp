// Media types by extension. See media_type.h.
#include "engine/base/media_type.h"

#include <array>
#include <utility>

namespace tv {

std::string media_type_of(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kTypes{{
      {"md", "text/markdown"},        {"markdown", "text/markdown"}, {"txt", "text/plain"},
      {"csv", "text/csv"},            {"tsv", "text/tab-separated-values"},
      {"html", "text/html"},          {"htm", "text/html"},          {"css", "text/css"},
      {"js", "text/javascript"},      {"mjs", "text/javascript"},    {"json", "application/json"},
      {"xml", "application/xml"},     {"pdf", "application/pdf"},    {"zip", "application/zip"},
      {"gz", "application/gzip"},     {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},         {"gif", "image/gif"},          {"webp", "image/webp"},
      {"svg", "image/svg+xml"},       {"bmp", "image/bmp"},          {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},           {"webm", "video/webm"},        {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},          {"wav", "audio/wav"},          {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},           {"flac", "audio/flac"},        {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xls", "application/vnd.ms-excel"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"epub", "application/epub+zip"}, {"wasm", "application/wasm"},
  }};
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "text/plain";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "text/plain";
}

}  // namespace tv
