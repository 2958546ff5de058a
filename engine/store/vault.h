// The credential vault as the areas use it: secrets under names that begin "Tollivane/".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/base/error.h"

namespace tv {
namespace platform {
class Vault;
}

/// Chooses the vault the process uses (set once at start-up; tests set their own).
void vault_use(std::shared_ptr<platform::Vault> vault);
/// The vault in use; opens the default one for the default data folder when none was set.
std::shared_ptr<platform::Vault> vault_current();

/// Why the chosen vault cannot be used now (its recorded keyring does not answer, say);
/// empty when it can or when none was chosen yet.
std::string vault_problem();

/// Keeps the secret under the target (which must begin "Tollivane/"); at most 2560 bytes.
Result<void> vault_write(const std::string& target, std::string secret);
/// The secret, or absent when none is kept under the target.
Result<std::optional<std::string>> vault_read(const std::string& target);
/// Removes the secret; one never written counts as removed.
Result<void> vault_delete(const std::string& target);

}  // namespace tv
