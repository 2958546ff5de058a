// Chooses the vault on Linux: the desktop's keyring when one answers on the session bus,
// else the encrypted file in the data folder.
#include "platform/vault.h"

namespace tv::platform {

std::unique_ptr<Vault> vault_open_default(const std::string& data_dir) {
  if (auto service = vault_open_secret_service()) return service;
  return vault_open_file(data_dir);
}

}  // namespace tv::platform
