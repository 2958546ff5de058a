// Chooses the vault on Linux: the desktop's keyring when one answers on the session bus,
// else the encrypted file in the data folder. The first choice for a data folder is written
// down in it, so a later start whose keyring does not answer says so instead of reading
// every secret as absent from an empty file vault.
#include "platform/vault.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tv::platform {

namespace {

constexpr const char* kRecordName = "vault-backend";
constexpr std::string_view kSecretService = "secret-service";
constexpr std::string_view kFile = "file";

/// Stands for a recorded vault that cannot be used now: every operation fails with why.
class UnreachableVault : public Vault {
 public:
  explicit UnreachableVault(std::string why) : why_(std::move(why)) {}
  Result<void> keep(const std::string&, const std::string&) override { return fail(why_); }
  Result<std::optional<std::string>> read(const std::string&) override { return fail(why_); }
  Result<void> remove(const std::string&) override { return fail(why_); }
  bool present() override { return false; }
  std::string problem() override { return why_; }

 private:
  std::string why_;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

/// The recorded back end's name; empty when nothing is recorded yet.
Result<std::string> record_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return fail("cannot read the record of this data folder's vault (", path, "): ", std::strerror(errno));
  }
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return fail("cannot read the record of this data folder's vault (", path, ")");
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text != kSecretService && text != kFile) {
    return fail("the record of this data folder's vault (", path, ") names no known vault");
  }
  return text;
}

/// Writes the choice once; a record made meanwhile by another process is left as it is.
/// A record that cannot be written costs only the later warning, not this start.
void record_write(const std::string& path, std::string_view name) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::string(name) + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
}

}  // namespace

std::unique_ptr<Vault> vault_open_default(const std::string& data_dir) {
  if (data_dir.empty()) {
    if (auto service = vault_open_secret_service()) return service;
    return vault_open_file(data_dir);
  }
  const std::string record = data_dir + "/" + kRecordName;
  auto recorded = record_read(record);
  if (!recorded) return std::make_unique<UnreachableVault>(recorded.error().display());
  if (*recorded == kFile) return vault_open_file(data_dir);
  if (*recorded == kSecretService) {
    if (auto service = vault_open_secret_service()) return service;
    return std::make_unique<UnreachableVault>(
        "the desktop keyring that keeps this data folder's secrets does not answer on the session "
        "bus; secrets are not read or written until it is back");
  }
  // First choice for this folder. A folder that already holds the file vault keeps it.
  std::unique_ptr<Vault> chosen;
  std::string_view name = kFile;
  if (!exists(data_dir + "/vault.bin")) chosen = vault_open_secret_service();
  if (chosen) {
    name = kSecretService;
  } else {
    chosen = vault_open_file(data_dir);
  }
  record_write(record, name);
  return chosen;
}

}  // namespace tv::platform
