// The secret store over the vault and the shared program finders.
#include "engine/core/context.h"

#include "engine/store/vault.h"

namespace tv {

namespace {

class VaultSecrets : public SecretStore {
 public:
  Result<void> write(const std::string& name, const std::string& value) override { return vault_write(name, value); }
  Result<std::optional<std::string>> read(const std::string& name) override { return vault_read(name); }
  Result<void> remove(const std::string& name) override { return vault_delete(name); }
  bool is_system() const override { return true; }
};

}  // namespace

std::shared_ptr<SecretStore> vault_secrets_new() { return std::make_shared<VaultSecrets>(); }

std::shared_ptr<HostShared> host_shared_new(std::shared_ptr<ProgramFinders> finders) {
  auto shared = std::make_shared<HostShared>();
  shared->finders = std::move(finders);
  return shared;
}

}  // namespace tv
