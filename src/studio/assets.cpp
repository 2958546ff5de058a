// The embedded page and the application scheme's answers.
#include "src/studio/assets.h"

#include <brotli/decode.h>

#include <cstring>

#include "engine/base/text.h"

namespace tv {

namespace {

int asset_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string asset_path_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    int hi, lo;
    if (in[i] == '%' && i + 2 < in.size() &&
        (hi = asset_hex_digit(in[i + 1])) >= 0 && (lo = asset_hex_digit(in[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool asset_ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

std::optional<std::string> asset_get(const AssetTable& table, std::string_view path) {
  for (size_t i = 0; i < table.count; ++i) {
    const EmbeddedAsset& a = table.assets[i];
    if (path != a.path) continue;
    std::string out(a.size, '\0');
    size_t size = out.size();
    auto result = BrotliDecoderDecompress(a.packed_size, a.packed, &size, reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != a.size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string asset_media_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"}, {".png", "image/png"},      {".gif", "image/gif"},
      {".svg", "image/svg+xml"}, {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  for (const auto& [ext, type] : kTypes)
    if (asset_ends_with(path, ext)) return std::string(type);
  return "application/octet-stream";
}

std::optional<platform::WebAsset> page_answer(const AssetTable& table, std::string_view request_path,
                                              const std::string& policy) {
  std::string_view no_query = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = utf8_lossy(asset_path_decode(no_query));
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string tries[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& t : tries) {
    std::string key = "/" + t;
    auto bytes = asset_get(table, key);
    if (!bytes) continue;
    platform::WebAsset a;
    a.bytes = std::move(*bytes);
    a.media_type = asset_media_type(key);
    if (asset_ends_with(key, ".html")) a.content_security_policy = policy;
    return a;
  }
  return std::nullopt;
}

}  // namespace tv
