// Installing the hook program's copy into the data folder.
#include "engine/hook_setup/program_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "engine/base/files.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

constexpr std::string_view kInstalledName = "tollivane-hook";

// Two installs of one process would share the temporary name: they take turns.
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string hook_program_path(const std::string& data_dir) {
  return (fs::path(data_dir) / "bin" / std::string(kInstalledName)).string();
}

HookResult<std::string> hook_program_install(const std::string& source, const std::string& data_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    HookInstallError e;
    e.code = "program_missing";
    e.path = source;
    return std::unexpected(std::move(e));
  }
  const fs::path target = hook_program_path(data_dir);
  auto from = file_bytes_read(source);
  auto there = file_bytes_read(target.string());
  if (from && there && *from == *there) return target.string();

  std::lock_guard lock(install_mutex());
  auto failed = [&](const std::string& reason) {
    return std::unexpected(hook_error_could_not_write(target.string(), reason));
  };
  const fs::path bin = target.parent_path();
  fs::create_directories(bin, ec);
  if (ec) return failed(ec.message());
  const fs::path temp = bin / (target.stem().string() + "." + std::to_string(::getpid()) + ".tmp");
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) return failed(ec.message());
  // Runnable by its owner whatever the source's mode or the umask.
  fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
  fs::rename(temp, target, ec);
  if (ec) {
    // The installed copy is in use where a running program file cannot be replaced: it
    // moves aside and the new copy takes its name.
    const fs::path aside = bin / (target.stem().string() + ".old-" + std::to_string(wall_ms()));
    fs::rename(target, aside, ec);
    if (!ec) fs::rename(temp, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return failed(ec.message());
    }
  }
  for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".old-") != std::string::npos) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  return target.string();
}

}  // namespace tv
