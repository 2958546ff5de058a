// The credential vault of the current user: one secret per target name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/base/error.h"

namespace tv::platform {

/// A place that keeps secrets by name. Every implementation keeps only the items this
/// program wrote visible to it.
class Vault {
 public:
  virtual ~Vault() = default;
  /// Stores (replaces) the secret under the target.
  virtual Result<void> keep(const std::string& target, const std::string& secret) = 0;
  /// The secret, or absent when no item has that target.
  virtual Result<std::optional<std::string>> read(const std::string& target) = 0;
  /// Removes the item; a missing item counts as removed.
  virtual Result<void> remove(const std::string& target) = 0;
  /// Whether this vault can be used at all.
  virtual bool present() = 0;
  /// Why this vault cannot be used now; empty when it can.
  virtual std::string problem() { return {}; }
};

/// The Secret Service (through libsecret) when the session bus offers one, else the
/// encrypted file in the data folder. `data_dir` is where the file vault lives. The first
/// choice is recorded in the folder ("vault-backend"); later opens take the recorded one, and
/// a recorded keyring that does not answer gives a vault whose every operation fails with why.
std::unique_ptr<Vault> vault_open_default(const std::string& data_dir);
/// The Secret Service vault; absent when no service answers on the session bus.
std::unique_ptr<Vault> vault_open_secret_service();
/// The encrypted-file vault in the folder (key file and vault file, both mode 0600).
std::unique_ptr<Vault> vault_open_file(const std::string& data_dir);

}  // namespace tv::platform
