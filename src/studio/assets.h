// The web page built into the program: every file of the built page, Brotli-compressed,
// with its path under the page's origin, and the answers the application scheme gives
// (the page document for any address that names no file, with the content security
// policy on documents).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web_view.h"

namespace tv {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/index-x.js"
  const unsigned char* packed;
  size_t packed_size;
  size_t size;  // decompressed
};

/// The table the build made (generated source).
extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

/// A table to serve from: the built one, or a test's own.
struct AssetTable {
  const EmbeddedAsset* assets = kEmbeddedAssets;
  size_t count = kEmbeddedAssetCount;
};

/// The file's decompressed bytes; absent when the path is not in the table or its bytes do
/// not decompress to the recorded size. Every call decompresses anew.
std::optional<std::string> asset_get(const AssetTable& table, std::string_view path);

/// The media type by the path's extension; application/octet-stream for others.
std::string asset_media_type(std::string_view path);

/// The answer to a request of the page: the path percent-decoded, one trailing "/" cut;
/// "" means index.html; a missing file is tried with ".html", "/index.html", then the page
/// document itself. Documents carry the policy. Absent only when not even the document is there.
std::optional<platform::WebAsset> page_answer(const AssetTable& table, std::string_view request_path,
                                              const std::string& policy);

}  // namespace tv
