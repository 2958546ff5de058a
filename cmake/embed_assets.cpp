// Build tool: turns the built web page's folder into a C++ source that holds every file
// Brotli-compressed, with its path under the page's origin and its size. Run by the build;
// usage: embed_assets <folder> <output.cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <folder> <output.cpp>\n");
    return 2;
  }
  fs::path root = argv[1];
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "embed_assets: %s holds no files\n", argv[1]);
    return 1;
  }

  std::string out = "// Made by the build from the built web page; not edited by hand.\n"
                    "#include \"src/studio/assets.h\"\n\nnamespace tv {\n\nnamespace {\n";
  std::string table;
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", files[i].c_str());
      return 1;
    }
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &packed_size, packed.data())) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", files[i].c_str());
      return 1;
    }
    out += "const unsigned char kAsset" + std::to_string(i) + "[] = {";
    for (size_t b = 0; b < packed_size; ++b) {
      if (b % 20 == 0) out += "\n";
      out += std::to_string(packed[b]) + ",";
    }
    out += "\n};\n";
    std::string path = "/" + fs::relative(files[i], root).generic_string();
    table += "    {\"" + path + "\", kAsset" + std::to_string(i) + ", sizeof kAsset" + std::to_string(i) + ", " +
             std::to_string(raw.size()) + "},\n";
  }
  out += "\n}  // namespace\n\nconst EmbeddedAsset kEmbeddedAssets[] = {\n" + table + "};\n";
  out += "const size_t kEmbeddedAssetCount = " + std::to_string(files.size()) + ";\n\n}  // namespace tv\n";

  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << out;
    if (!o) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, argv[2]);
  return 0;
}
