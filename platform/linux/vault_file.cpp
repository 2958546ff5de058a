// The encrypted-file vault: where no Secret Service answers, secrets are kept in the data
// folder as one libsodium secretbox over the whole map of target -> secret ("vault.bin"),
// under a random key of its own ("vault.key"). Both files are mode 0600; nothing is ever
// written in the clear. Every operation reads the file afresh under an exclusive lock, so
// several processes sharing a data folder see each other's writes and lose none.
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/vault.h"

namespace tv::platform {

namespace {

constexpr char kKeyName[] = "vault.key";
constexpr char kVaultName[] = "vault.bin";
constexpr char kLockName[] = "vault.lock";
// The file starts with this tag, then the nonce, then the box.
constexpr char kMagic[8] = {'T', 'V', 'V', 'A', 'U', 'L', 'T', '1'};
constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr size_t kHeaderBytes = sizeof kMagic + crypto_secretbox_NONCEBYTES;
// Far above any real vault; stops a stray huge file from being read into memory.
constexpr off_t kMaxFileBytes = 64 << 20;

std::string errno_text(int e) { return std::system_category().message(e); }

/// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

/// Bytes that may hold secrets: overwritten with zeros before they are freed.
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(size_t size) : bytes_(size, '\0') {}
  ~Wiped() { wipe(); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  void wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }
  std::string& str() { return bytes_; }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

/// The decrypted map; its secrets are zeroed when it goes.
class Entries {
 public:
  ~Entries() {
    for (auto& [target, secret] : map_) sodium_memzero(secret.data(), secret.size());
  }
  std::map<std::string, std::string>& map() { return map_; }

 private:
  std::map<std::string, std::string> map_;
};

// One lock for every file vault in the process; the file lock below serves between processes.
std::mutex& process_lock() {
  static std::mutex m;
  return m;
}

Result<void> write_all(int fd, const void* data, size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write: ", errno_text(errno));
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> read_exact(int fd, void* data, size_t size) {
  auto p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read: ", errno_text(errno));
    if (n == 0) return fail("the file ended early");
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

void sync_folder(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

std::string random_suffix() {
  unsigned char b[8];
  randombytes_buf(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

/// Creates a new file of our own (never an existing one, never through a link) with the
/// bytes, flushed to disk. The caller renames or links it into place.
Result<std::string> write_fresh_file(const std::string& dir, const std::string& stem, const void* data,
                                     size_t size) {
  std::string path = dir + "/" + stem + ".tmp-" + random_suffix();
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return fail("cannot create ", path, ": ", errno_text(errno));
  auto written = write_all(fd.get(), data, size);
  if (written && ::fsync(fd.get()) != 0) written = fail("cannot flush: ", errno_text(errno));
  if (!written) {
    ::unlink(path.c_str());
    return fail("cannot write ", path, ": ", written.error().text);
  }
  return path;
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class FileVault final : public Vault {
 public:
  explicit FileVault(std::string dir) : dir_(std::move(dir)) {}

  Result<void> keep(const std::string& target, const std::string& secret) override {
    if (dir_.empty()) return fail("no data folder for the vault file");
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return fail("cannot create the data folder ", dir_, ": ", ec.message());
    std::lock_guard guard(process_lock());
    auto lock = lock_file();
    if (!lock) return std::unexpected(lock.error());
    auto key = load_key(/*create=*/true);
    if (!key) return std::unexpected(key.error());
    Entries entries;
    if (auto loaded = load(**key, entries); !loaded) return loaded;
    auto& slot = entries.map()[target];
    sodium_memzero(slot.data(), slot.size());
    slot = secret;
    return save(**key, entries);
  }

  Result<std::optional<std::string>> read(const std::string& target) override {
    if (dir_.empty()) return fail("no data folder for the vault file");
    // Nothing was ever kept here; no need to create the lock file in a folder of no use.
    if (!exists_no_follow(path(kVaultName)) && !exists_no_follow(path(kKeyName))) return std::nullopt;
    std::lock_guard guard(process_lock());
    auto lock = lock_file();
    if (!lock) return std::unexpected(lock.error());
    auto key = load_key(/*create=*/false);
    if (!key) return std::unexpected(key.error());
    Entries entries;
    if (*key) {
      if (auto loaded = load(**key, entries); !loaded) return std::unexpected(loaded.error());
    }
    auto it = entries.map().find(target);
    if (it == entries.map().end()) return std::nullopt;
    return std::optional<std::string>(it->second);
  }

  Result<void> remove(const std::string& target) override {
    if (dir_.empty()) return fail("no data folder for the vault file");
    if (!exists_no_follow(path(kVaultName)) && !exists_no_follow(path(kKeyName))) return {};
    std::lock_guard guard(process_lock());
    auto lock = lock_file();
    if (!lock) return std::unexpected(lock.error());
    auto key = load_key(/*create=*/false);
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    Entries entries;
    if (auto loaded = load(**key, entries); !loaded) return loaded;
    auto it = entries.map().find(target);
    if (it == entries.map().end()) return {};
    sodium_memzero(it->second.data(), it->second.size());
    entries.map().erase(it);
    return save(**key, entries);
  }

  bool present() override { return !dir_.empty(); }

 private:
  std::string path(const char* name) const { return dir_ + "/" + name; }

  /// Takes the exclusive lock that every operation of every process holds while it reads
  /// and rewrites the vault. (The vault file itself is replaced by rename, so the lock sits
  /// on a file of its own that is never replaced.)
  Result<std::unique_ptr<Fd>> lock_file() {
    std::string p = path(kLockName);
    auto fd = std::make_unique<Fd>(::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd->ok()) return fail("cannot open the vault lock ", p, ": ", errno_text(errno));
    while (::flock(fd->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail("cannot lock the vault: ", errno_text(errno));
    }
    return fd;
  }

  /// The key; absent when there is none and `create` is false. A vault file without its
  /// key is an error: a new key would make the old secrets unreadable for ever.
  Result<std::unique_ptr<Wiped>> load_key(bool create) {
    std::string key_path = path(kKeyName);
    auto key = std::make_unique<Wiped>(kKeyBytes);
    Fd fd(::open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.ok()) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_size != static_cast<off_t>(kKeyBytes)) {
        return fail("the vault key ", key_path, " is damaged");
      }
      if (auto r = read_exact(fd.get(), key->data(), kKeyBytes); !r) {
        return fail("cannot read the vault key ", key_path, ": ", r.error().text);
      }
      return key;
    }
    if (errno != ENOENT) return fail("cannot open the vault key ", key_path, ": ", errno_text(errno));
    if (exists_no_follow(path(kVaultName))) {
      return fail("the vault key ", key_path, " is missing, so the vault file cannot be opened");
    }
    if (!create) return std::unique_ptr<Wiped>();
    crypto_secretbox_keygen(key->data());
    // Written whole under another name, then linked into place: a crash never leaves a
    // short key behind, and an existing key is never replaced.
    auto tmp = write_fresh_file(dir_, kKeyName, key->data(), kKeyBytes);
    if (!tmp) return std::unexpected(tmp.error());
    int linked = ::link(tmp->c_str(), key_path.c_str());
    int link_errno = errno;
    ::unlink(tmp->c_str());
    if (linked != 0) return fail("cannot create the vault key ", key_path, ": ", errno_text(link_errno));
    sync_folder(dir_);
    return key;
  }

  /// Fills `entries` from the vault file; a missing file is an empty vault. A file that
  /// cannot be read or decrypted is an error, so that no write replaces it with less.
  Result<void> load(Wiped& key, Entries& entries) {
    std::string vault_path = path(kVaultName);
    Fd fd(::open(vault_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
      if (errno == ENOENT) return {};
      return fail("cannot open the vault file ", vault_path, ": ", errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail("the vault file ", vault_path, " is not a file");
    if (st.st_size < static_cast<off_t>(kHeaderBytes + crypto_secretbox_MACBYTES) ||
        st.st_size > kMaxFileBytes) {
      return fail("the vault file ", vault_path, " is damaged");
    }
    std::string sealed(static_cast<size_t>(st.st_size), '\0');
    if (auto r = read_exact(fd.get(), sealed.data(), sealed.size()); !r) {
      return fail("cannot read the vault file ", vault_path, ": ", r.error().text);
    }
    if (std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0)
      return fail("the vault file ", vault_path, " is damaged");
    auto bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    size_t box_size = sealed.size() - kHeaderBytes;
    Wiped plain(box_size - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), bytes + kHeaderBytes, box_size, bytes + sizeof kMagic,
                                   key.data()) != 0) {
      return fail("the vault file ", vault_path, " cannot be decrypted");
    }
    if (!parse(plain, entries)) return fail("the vault file ", vault_path, " is damaged");
    return {};
  }

  // The clear map is a run of (u32 length, target, u32 length, secret), little-endian.
  static bool parse(Wiped& plain, Entries& entries) {
    const std::string& s = plain.str();
    size_t at = 0;
    auto take = [&](std::string& out) {
      if (s.size() - at < 4) return false;
      uint32_t n = 0;
      for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
      at += 4;
      if (s.size() - at < n) return false;
      out.assign(s, at, n);
      at += n;
      return true;
    };
    while (at < s.size()) {
      std::string target;
      if (!take(target)) return false;
      auto [it, fresh] = entries.map().emplace(std::move(target), std::string());
      if (!fresh || !take(it->second)) return false;
    }
    return true;
  }

  static void put(std::string& out, const std::string& field) {
    auto n = static_cast<uint32_t>(field.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(field);
  }

  /// Seals the whole map under a fresh nonce and puts it in place atomically.
  Result<void> save(Wiped& key, Entries& entries) {
    size_t plain_size = 0;
    for (auto& [target, secret] : entries.map()) plain_size += 8 + target.size() + secret.size();
    Wiped plain;
    plain.str().reserve(plain_size);  // one allocation: no stray copies of secrets in freed memory
    for (auto& [target, secret] : entries.map()) {
      put(plain.str(), target);
      put(plain.str(), secret);
    }
    std::string sealed(kHeaderBytes + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto out = reinterpret_cast<unsigned char*>(sealed.data());
    std::memcpy(out, kMagic, sizeof kMagic);
    randombytes_buf(out + sizeof kMagic, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + kHeaderBytes, plain.data(), plain.size(), out + sizeof kMagic, key.data());
    plain.wipe();

    auto tmp = write_fresh_file(dir_, kVaultName, sealed.data(), sealed.size());
    if (!tmp) return std::unexpected(tmp.error());
    std::string vault_path = path(kVaultName);
    if (::rename(tmp->c_str(), vault_path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp->c_str());
      return fail("cannot replace the vault file ", vault_path, ": ", errno_text(e));
    }
    sync_folder(dir_);
    return {};
  }

  std::string dir_;
};

}  // namespace

std::unique_ptr<Vault> vault_open_file(const std::string& data_dir) {
  if (sodium_init() < 0) std::abort();
  return std::make_unique<FileVault>(data_dir);
}

}  // namespace tv::platform
