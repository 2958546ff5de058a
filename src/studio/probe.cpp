// The probe switches and the in-memory secret store.
#include "src/studio/probe.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "engine/base/text.h"

namespace tv {

namespace {

class MemorySecrets : public SecretStore {
 public:
  Result<void> write(const std::string& name, const std::string& value) override {
    std::lock_guard g(lock_);
    secrets_[name] = value;
    return {};
  }
  Result<std::optional<std::string>> read(const std::string& name) override {
    std::lock_guard g(lock_);
    auto it = secrets_.find(name);
    if (it == secrets_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> remove(const std::string& name) override {
    std::lock_guard g(lock_);
    secrets_.erase(name);
    return {};
  }
  bool is_system() const override { return false; }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> secrets_;  // guarded by lock_
};

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

bool probe_mode_on() { return env_text("TOLLIVANE_PROBE").has_value(); }

std::optional<std::string> probe_cli() {
  if (!probe_mode_on()) return std::nullopt;
  return env_text("TOLLIVANE_PROBE_CLI");
}

std::shared_ptr<SecretStore> memory_secrets() { return std::make_shared<MemorySecrets>(); }

std::string hook_program_beside(const std::string& program) {
  size_t slash = program.rfind('/');
  if (slash == std::string::npos) return {};
  return program.substr(0, slash + 1) + "tollivane-hook";
}

}  // namespace tv
