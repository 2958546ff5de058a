// Known folders on Linux: the XDG base directories.
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tv::platform {

namespace {
std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  // XDG says relative values are to be ignored.
  if (v && *v == '/') return std::string(v);
  return std::nullopt;
}
}  // namespace

std::optional<std::string> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir) {
    return std::string(out->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> data_home() {
  if (auto v = env_path("XDG_DATA_HOME")) return v;
  if (auto h = home_dir()) return *h + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> config_home() {
  if (auto v = env_path("XDG_CONFIG_HOME")) return v;
  if (auto h = home_dir()) return *h + "/.config";
  return std::nullopt;
}

std::optional<std::string> default_data_dir() {
  if (auto d = data_home()) return *d + "/tollivane";
  return std::nullopt;
}

}  // namespace tv::platform
