// The bounded index of a project that a model gets to draft an AGENTS.md: labelled
// sections with the project's file and folder names (ignore files honoured), the beginning
// of its README.md, its build files and Claude Code's memory of the project. Sections that
// look secret are left out, secret-looking names are not listed, e-mail addresses are
// replaced, and the whole stays within 61,440 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tv {

/// The whole index never exceeds this many bytes.
inline constexpr size_t kIndexMost = 61440;

/// What went into an index.
struct MemoryIndexReport {
  int64_t bytes = 0;
  int64_t index_bytes = 0;
  int64_t notes = 0;
  int64_t skipped_unsafe = 0;
  int64_t redacted_emails = 0;
  int64_t names = 0;
  int64_t readme_bytes = 0;
  int64_t build_files = 0;
  bool truncated = false;
};

/// The index of the project and, when given, Claude Code's memory folder of it. Never fails:
/// what cannot be read is left out.
std::pair<std::string, MemoryIndexReport> memory_index_make(const std::string& project, const std::optional<std::string>& memory_folder);

/// The report as the drafting command shows it.
std::string memory_index_report_json(const MemoryIndexReport& report);

/// Appends a section "=== DATA: title ===" with at most `limit` bytes of the text (cut at a
/// character); nothing when the title or text looks secret or no room is left. The bytes of
/// text added.
size_t index_section_add(std::string& index, std::string_view title, std::string_view text, size_t limit, MemoryIndexReport& report);

/// At most `limit` bytes of a file's UTF-8 text (cut at a character) and whether it went on;
/// none for a link, an unreadable file or text that is not UTF-8.
std::optional<std::pair<std::string, bool>> text_file_head_read(const std::string& path, size_t limit);

/// True for the names of build and project files (Makefile, package.json, Cargo.toml, ...).
bool build_file_name(std::string_view name);

}  // namespace tv
