// The application scheme's answers from an asset table made in the test, and the built one.
#include "src/studio/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "src/studio/config.h"

namespace tv {
namespace {

std::string packed(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(PageAnswer, FollowsTheFallbacksAndPutsThePolicyOnDocuments) {
  const std::string doc = packed("<html>page</html>"), css = packed("b{}"), gif = packed("GIF89a");
  const EmbeddedAsset assets[] = {
      {"/index.html", reinterpret_cast<const unsigned char*>(doc.data()), doc.size(), 17},
      {"/assets/index-x.css", reinterpret_cast<const unsigned char*>(css.data()), css.size(), 3},
      {"/spin-36.gif", reinterpret_cast<const unsigned char*>(gif.data()), gif.size(), 6},
  };
  AssetTable table{assets, 3};
  struct Case {
    std::string path, bytes, type;
    bool policy;
  } cases[] = {
      {"/", "<html>page</html>", "text/html", true},
      {"/projects/12/", "<html>page</html>", "text/html", true},
      {"/assets/index-x.css", "b{}", "text/css", false},
      {"/assets/index%2Dx.css?v=1", "b{}", "text/css", false},
      {"/spin-36.gif", "GIF89a", "image/gif", false},
      {"/spin-99.gif", "<html>page</html>", "text/html", true},
  };
  for (const auto& c : cases) {
    auto a = page_answer(table, c.path, "default-src 'self'");
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->bytes, c.bytes) << c.path;
    EXPECT_EQ(a->media_type, c.type) << c.path;
    EXPECT_EQ(a->content_security_policy.has_value(), c.policy) << c.path;
  }
  // Bytes that do not decompress to their recorded size are not served.
  const EmbeddedAsset broken[] = {{"/index.html", reinterpret_cast<const unsigned char*>(css.data()), css.size(), 17}};
  EXPECT_FALSE(page_answer(AssetTable{broken, 1}, "/", ""));
}

TEST(PageAnswer, TheBuiltPageIsThereWithItsScriptAndIcon) {
  auto doc = page_answer(AssetTable{}, "/", studio_content_policy());
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->bytes.find("<div id=\"root\">"), std::string::npos);
  EXPECT_NE(doc->content_security_policy->find("script-src 'self'"), std::string::npos);
  EXPECT_TRUE(asset_get(AssetTable{}, "/app-icon.png"));
  size_t scripts = 0;
  for (size_t i = 0; i < kEmbeddedAssetCount; ++i)
    if (asset_media_type(kEmbeddedAssets[i].path) == "text/javascript") ++scripts;
  EXPECT_EQ(scripts, 1u);
}

}  // namespace
}  // namespace tv
