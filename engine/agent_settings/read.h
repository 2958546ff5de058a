// The agent programs' JSON settings files, and the hook program's entries in Claude Code's
// user settings: where that file lies, how a settings file is read, the shape of the hook
// entries the engine writes, which entries it wants, how an entry is recognised as the hook
// program's among the person's own, and the one error of every hook and settings-file
// operation. The permission rules read a project's settings.local.json through the same
// reader and write it through the safe writer (settings_write.h).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"

namespace tv {

class Db;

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

/// The settings file the hooks go into: $TOLLIVANE_HOOKS_FILE when set and not empty, else
/// settings.json in Claude Code's folder as the database handle holds it; could_not_write
/// when neither is known.
HookResult<std::string> hooks_settings_file(const Db& db);

/// One hook of the hook program in Claude Code's settings, wanted or found.
struct HookEntry {
  std::string event;  // "StatusLine" for the status line
  std::optional<std::string> matcher;
  std::string program;
  bool guard = false;
  bool operator==(const HookEntry&) const = default;
};

/// The person's choice: the recording hooks, the guard hook, the status line.
struct Want {
  bool news = false;
  bool guard = false;
  bool status = false;
  bool operator==(const Want&) const = default;
};

/// The wanted hooks in order: the eight recording hooks with `news`, the guard with `guard`.
std::vector<HookEntry> hooks_wanted(const std::string& program, bool news, bool guard);

/// The mode a hook command of the entry passes: the event's name, or "Guard".
std::string hook_entry_mode(const HookEntry& entry);

/// Whether one element of a matcher group's `hooks` runs the hook program: type "command"
/// and a command whose file name (quotes stripped, either slash, any case) is
/// tollivane-hook.exe or tollivane-hook, with nothing after it.
bool hook_program_command(const Json& value);

/// The program part of the object's statusLine when it runs the hook program in the
/// StatusLine mode; none otherwise.
std::optional<std::string> status_line_ours(const Json& object);

/// The hook program's entries of a settings object (the status line last) and the count of
/// the other hook commands.
struct HooksFound {
  std::vector<HookEntry> entries;
  int others = 0;
};
HooksFound hooks_found(const Json& object);

}  // namespace tv
