#include "platform/owner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tv::platform {

namespace {

OwnerAccount account_of_uid(uid_t uid) {
  OwnerAccount account;
  account.sid = std::to_string(uid);
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    account.name = found->pw_name;
  else
    account.name = account.sid;
  return account;
}

}  // namespace

std::optional<OwnerAccount> process_user_account() { return account_of_uid(geteuid()); }

std::optional<OwnerAccount> file_owner_account(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return account_of_uid(st.st_uid);
}

Result<void> owner_take(const std::string& path) {
  if (lchown(path.c_str(), geteuid(), static_cast<gid_t>(-1)) != 0)
    return std::unexpected(Error(std::strerror(errno)));
  return {};
}

}  // namespace tv::platform
