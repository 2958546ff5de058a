// The agent programs' JSON settings files as read: the whole text and the top-level object,
// the dated copies kept beside a file, and the one error of every hook and settings-file
// operation. The hook set-up reads Claude Code's user settings through this reader, the
// permission rules a project's settings.local.json; both write through write.h.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"

namespace tv {

/// The error of the hook and settings-file operations. `code` is one of could_not_write,
/// busy, program_missing, changed_meanwhile, not_as_written, status_line_taken,
/// unreadable; the permission rules add refusals of their own under other codes.
struct HookInstallError {
  std::string code;
  std::string file;    // the settings file's path
  std::string reason;  // could_not_write, unreadable
  std::vector<std::string> copies;  // unreadable: the file's dated copies
  std::string path;                 // program_missing: the hook program's path
  std::optional<std::string> copy;  // not_as_written: the dated copy made before writing

  /// The kind's message: "could not write <file>: <reason>", "<file> was changed by
  /// someone else, nothing was written", and so on; "<file>: <reason>" for other codes.
  std::string message() const;
  /// Kept for the callers that show the error in one line: the message.
  std::string display() const { return message(); }
};

template <class T>
using HookResult = std::expected<T, HookInstallError>;

/// An error of the code for the file, with a reason.
HookInstallError hook_error_of(std::string code, std::string file, std::string reason = {});
HookInstallError hook_error_could_not_write(const std::string& file, std::string reason);

/// {"code", then the kind's fields in order}; `copy` null when none, `copies` an array.
Json hook_install_error_json(const HookInstallError& error);

/// A settings file as read: its whole text (none when the file does not exist) and its
/// top-level object, members in file order (empty for a missing or blank file).
struct SettingsDoc {
  std::optional<std::string> text;
  Json object;
};

/// Reads a settings file. Fails with `unreadable` (with the file's dated copies) when it
/// cannot be read, is not UTF-8, is not JSON, holds no object, or its `hooks` are not an
/// object of arrays. Leading byte order marks are skipped for parsing and kept in `text`.
HookResult<SettingsDoc> agent_settings_read(const std::string& path);

/// The dated copies "<file>.tollivane-YYYYmmdd-HHMMSS.bak" beside the file, oldest first;
/// empty when the folder cannot be read.
std::vector<std::string> settings_copies_list(const std::string& path);

}  // namespace tv
