// The credential vault as the areas use it. Only this module talks to the vault: it checks
// that names belong to the studio and that secrets fit, and words the vault's failures.
#include "engine/store/vault.h"

#include <sodium.h>

#include <mutex>

#include "platform/folders.h"
#include "platform/vault.h"

namespace tv {

namespace {

constexpr std::string_view kPrefix = "Tollivane/";
// The largest blob a credential of the system's vault holds; kept on every back end.
constexpr size_t kMaxSecretBytes = 2560;

std::mutex& vault_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<platform::Vault>& vault_slot() {
  static std::shared_ptr<platform::Vault> v;
  return v;
}

bool has_prefix(const std::string& target) { return target.starts_with(kPrefix); }

/// Zeros the text's bytes when the scope ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { sodium_memzero(s_.data(), s_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

/// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_replaced(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = byte(i);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      unsigned char lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
      if (j >= in.size() || byte(j) < lo_k || byte(j) > hi_k) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in, i, need + 1);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

}  // namespace

void vault_use(std::shared_ptr<platform::Vault> vault) {
  std::lock_guard guard(vault_mutex());
  vault_slot() = std::move(vault);
}

std::shared_ptr<platform::Vault> vault_current() {
  std::lock_guard guard(vault_mutex());
  auto& slot = vault_slot();
  if (!slot) slot = platform::vault_open_default(platform::default_data_dir().value_or(""));
  return slot;
}

std::string vault_problem() {
  std::shared_ptr<platform::Vault> vault;
  {
    std::lock_guard guard(vault_mutex());
    vault = vault_slot();
  }
  return vault ? vault->problem() : std::string();
}

Result<void> vault_write(const std::string& target, std::string secret) {
  // The caller handed over its copy; none of it stays in memory after this call.
  WipeOnExit wipe(secret);
  if (!has_prefix(target)) return fail("a secret of the studio is kept under a name of the studio");
  if (secret.size() > kMaxSecretBytes) return fail("the secret is too long to be kept");
  auto kept = vault_current()->keep(target, secret);
  if (!kept) return fail("Windows did not keep the secret: ", kept.error().display());
  return {};
}

Result<std::optional<std::string>> vault_read(const std::string& target) {
  auto got = vault_current()->read(target);
  if (!got) return fail("Windows did not give the secret back: ", got.error().display());
  if (!*got) return std::nullopt;
  WipeOnExit wipe(**got);
  return utf8_replaced(**got);
}

Result<void> vault_delete(const std::string& target) {
  if (!has_prefix(target)) return fail("only a secret of the studio is removed");
  auto removed = vault_current()->remove(target);
  if (!removed) return fail("Windows did not remove the secret: ", removed.error().display());
  return {};
}

}  // namespace tv
