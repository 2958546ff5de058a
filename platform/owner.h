// Who owns a file or folder, compared with the user this program runs as, and taking an
// entry over for that user. On Linux an account's identifier is the user id in decimal and
// its name the login name (the id itself when the system has no name for it).
#pragma once

#include <optional>
#include <string>

#include "engine/base/error.h"

namespace tv::platform {

struct OwnerAccount {
  std::string sid;   // compared exactly, as text
  std::string name;
};

/// The user of the running process.
std::optional<OwnerAccount> process_user_account();
/// The owner of the entry at `path` (a link's own owner, not its target's); none when the
/// entry cannot be read.
std::optional<OwnerAccount> file_owner_account(const std::string& path);
/// Makes the user of the running process the owner of the entry (a link itself, never its
/// target); the group and the permissions stay. The error holds the system's words.
Result<void> owner_take(const std::string& path);

}  // namespace tv::platform
