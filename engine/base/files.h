// File helpers: reading a small text file with a clear outcome for every failure,
// fingerprinting a text, replacing a file so no reader sees it half written, and the
// per-user scratch folder for temporary files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "engine/base/error.h"

namespace tv {

/// Files larger than this are not read as text.
inline constexpr size_t kTextFileLimit = 1048576;

/// Why a file could not be used.
struct FileProblem {
  enum class Kind { not_text, too_big, read_failed, write_failed };
  Kind kind;
  std::string path;   // as text, ill-formed UTF-8 replaced
  std::string error;  // the system's error text (read_failed, write_failed)

  /// A sentence for the person: "<path> is not UTF-8 text", "... is larger than 1 MiB",
  /// "cannot read <path>: <error>", "cannot write <path>: <error>".
  std::string display() const;
};

/// The whole text of a plain file of at most kTextFileLimit bytes; absent when the path
/// does not exist or is not a plain file. Reads at most kTextFileLimit + 1 bytes.
std::expected<std::optional<std::string>, FileProblem> text_file_read(const std::string& path);

/// The bytes of a plain file of at most `limit` bytes; absent when the path does not exist
/// or is not a plain file (a pipe or a device is never opened for reading); `too_big` past
/// the limit. Reads at most `limit` + 1 bytes.
std::expected<std::optional<std::string>, FileProblem> plain_file_read(const std::string& path, size_t limit);

/// All bytes of a file, of any size; absent when it cannot be opened or read.
std::optional<std::string> file_bytes_read(const std::string& path);

/// SHA-256 of the text as 64 lower-case hex digits; "absent" for nothing.
std::string sha256_hex(std::optional<std::string_view> text);

/// Replaces the file with the bytes: a fresh temporary file beside it (created exclusively,
/// never through a link), written, flushed, then renamed over the target. Missing folders
/// are created. `mode` is the new file's permission (0600 for files holding secrets).
/// Concurrent writers of one target each use their own temporary file; the last rename wins.
std::expected<void, FileProblem> file_write_atomic(const std::string& path, std::string_view bytes,
                                                   mode_t mode = 0644);

/// The first file named `name` in a folder of the PATH-style list that is a plain file the
/// user may run. Empty and relative entries are skipped, so a program never comes from
/// the working folder. Empty when there is none.
std::string path_program_find(std::string_view path_variable, std::string_view name);

/// Creates the folder and every missing folder above it, each new one with mode 0700 (the
/// data folder holds tokens and keys); folders that already exist are left as they are.
Result<void> private_dirs_create(const std::string& folder);

/// Takes the group's and others' permissions off a folder that exists, is a plain folder
/// (not a link) and belongs to this user; any other folder, or none, is left as it is. The error
/// names the folder and the system's reason.
Result<void> private_dir_tighten(const std::string& folder);

/// This user's scratch folder, created mode 0700 when missing: $XDG_RUNTIME_DIR/tollivane,
/// else <temp folder>/tollivane-<uid>. Refused when it is a link, not a folder, owned by
/// someone else, or open to the group or others.
Result<std::string> scratch_dir();

/// A new, empty file in the scratch folder, open for reading and writing (mode 0600).
/// The descriptor is closed when the value is dropped; the file itself stays.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ScratchFile(ScratchFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  ScratchFile& operator=(ScratchFile&& o) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  /// Hands the descriptor over to the caller, who closes it.
  int release();

 private:
  std::string path_;
  int fd_ = -1;
};

/// Creates <scratch>/<stem>-<random><suffix> exclusively; stem and suffix may not hold
/// "/" or NUL.
Result<ScratchFile> scratch_file_create(std::string_view stem, std::string_view suffix = "");

}  // namespace tv
