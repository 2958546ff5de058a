#include "engine/install/report.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/base/unicode.h"
#include "platform/installer.h"

namespace tv {

namespace fs = std::filesystem;

namespace {

constexpr int kShortcutDepth = 3;

struct ReportFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
};

// Size and digest, read in pieces so that a large file is never held whole.
std::expected<ReportFile, std::string> report_file_read(const fs::path& path, std::string shown) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(1 << 16);
  uint64_t size = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got <= 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(got));
    size += static_cast<uint64_t>(got);
  }
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 15]);
  }
  return ReportFile{std::move(shown), size, std::move(text)};
}

Json report_files_json(const std::vector<ReportFile>& files) {
  Json out = Json::array();
  for (const auto& f : files) out.push_back(Json{{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
  return out;
}

Json report_record(const char* value) {
  auto text = platform::install_record_text(value);
  return text ? Json(*text) : Json(nullptr);
}

// Shortcuts to the studio at most three folders below the root, never through a link.
std::expected<void, std::string> report_shortcuts(const fs::path& root, std::vector<ReportFile>& out) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return {};
  const std::string wanted = ascii_lower(platform::studio_shortcut_name());
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return {};
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status) && it.depth() >= kShortcutDepth) it.disable_recursion_pending();
    if (!fs::is_regular_file(status)) continue;
    if (ascii_lower(it->path().filename().string()) != wanted) continue;
    auto file = report_file_read(it->path(), it->path().string());
    if (!file) return std::unexpected(file.error());
    out.push_back(std::move(*file));
  }
  return {};
}

}  // namespace

std::expected<Json, std::string> install_report(const std::string& folder) {
  std::vector<ReportFile> files;
  struct stat st {};
  if (lstat(folder.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("a link at the installed folder is not followed"));
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(ec.message());
      const auto status = it->symlink_status(ec);
      if (ec) return std::unexpected(ec.message());
      if (fs::is_symlink(status)) return std::unexpected(std::string("a link in the installed folder is not followed"));
      if (fs::is_directory(status)) continue;
      auto file = report_file_read(it->path(), fs::relative(it->path(), folder).string());
      if (!file) return std::unexpected(file.error());
      files.push_back(std::move(*file));
    }
    if (ec) return std::unexpected(ec.message());
    std::sort(files.begin(), files.end(), [](const ReportFile& a, const ReportFile& b) { return a.path < b.path; });
  }
  std::vector<ReportFile> shortcuts;
  for (const auto& root : platform::shortcut_roots()) {
    if (auto r = report_shortcuts(root, shortcuts); !r) return std::unexpected(r.error());
  }
  Json out = Json::object();
  out["folder"] = folder;
  out["files"] = report_files_json(files);
  out["version"] = report_record("version");
  out["install_location"] = report_record("install_location");
  out["shortcuts"] = report_files_json(shortcuts);
  out["run"] = report_record("run");
  return out;
}

ControlKind control_kind(const platform::InstallerWindow& window) {
  if (ascii_lower(window.class_name.substr(0, 128)) != "button") return ControlKind::other;
  switch (window.style & 0xF) {
    case 0:
    case 1:
      return ControlKind::push_button;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 9:
      return ControlKind::toggle;
    default:
      return ControlKind::other;
  }
}

namespace {

std::string control_label(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '&') out.push_back(c);
  return out;
}

}  // namespace

bool control_is_delete_data_option(const platform::InstallerWindow& window) {
  return ascii_lower(control_label(window.text)).find("delete the application data") != std::string::npos;
}

Json installer_page_read(platform::InstallerWindows& windows, uint64_t top, uint32_t pid) {
  Json controls = Json::array();
  for (const auto& w : windows.children(top)) {
    if (!w.exists || w.pid != pid || !w.visible) continue;
    const ControlKind kind = control_kind(w);
    if (kind == ControlKind::other) continue;
    const bool toggle = kind == ControlKind::toggle;
    Json c = Json::object();
    c["id"] = w.id;
    c["label"] = control_label(w.text);
    c["check"] = toggle;
    c["checked"] = toggle && w.check_state.value_or(0) != 0;
    c["enabled"] = (w.style & 0x08000000u) == 0;  // the disabled style
    controls.push_back(std::move(c));
  }
  Json texts = Json::array();
  for (const auto& w : windows.children(top)) {
    if (!w.exists || w.pid != pid || !w.visible || w.text.empty()) continue;
    texts.push_back(w.text);
  }
  Json out = Json::object();
  out["window"] = top;
  out["title"] = windows.title(top);
  out["controls"] = std::move(controls);
  out["texts"] = std::move(texts);
  return out;
}

std::expected<void, std::string> installer_button_click(platform::InstallerWindows& windows, uint64_t window) {
  if (!windows.click(window)) return std::unexpected(std::string("the installer window did not answer"));
  return {};
}

std::expected<void, std::string> installer_picture_check(uint32_t width, uint32_t height,
                                                         const std::vector<uint8_t>& rgba) {
  if (width == 0 || height == 0) return std::unexpected(std::string("the installer image is empty"));
  const size_t pixels = static_cast<size_t>(width) * height;
  if (rgba.size() < pixels * 4) return std::unexpected(std::string("the installer image is empty"));
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = &rgba[i * 4];
    if (p[0] == 0xC1 && p[1] == 0x07 && p[2] == 0xFB && p[3] == 0xA7)
      return std::unexpected(std::string("the installer drew an incomplete picture smaller than its window"));
  }
  for (size_t i = 1; i < pixels; ++i) {
    const uint8_t* p = &rgba[i * 4];
    if (p[0] != rgba[0] || p[1] != rgba[1] || p[2] != rgba[2]) return {};
  }
  return std::unexpected(std::string("the installer drew an empty or black picture"));
}

}  // namespace tv
