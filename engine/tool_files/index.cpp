// The project index for drafting AGENTS.md. See index.h.
#include "engine/tool_files/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/changes/git_read.h"
#include "engine/base/secret_text.h"
#include "engine/tool_files/secrets.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMemoryIndexMost = 16384;
constexpr size_t kListingMost = 6144;
constexpr size_t kReadmeMost = 4096;
constexpr size_t kBuildFilesMost = 2048;
constexpr size_t kBuildFileRead = 1024;
constexpr size_t kNoteMost = 12288;
constexpr int64_t kListingLines = 200;
constexpr size_t kWalkFileMost = 262144;
constexpr size_t kWalkOutputMost = 16 * 1024 * 1024;

constexpr std::string_view kSkippedFolders[] = {
    "node_modules", "bower_components", "jspm_packages", "vendor", "target", "dist",          "build",    "out",  "output", "bin",
    "obj",          "Obj",              "coverage",      "__pycache__", "venv", "env",       "site-packages", "Pods", "DerivedData",
    "Carthage",     "Library",          "Temp",          "Logs",   "UserSettings", "tmp",    "temp",     "cache", "keyword-research", "logs"};

constexpr std::string_view kTextExtensions[] = {"md",   "mdx", "markdown", "txt", "rst",   "adoc",  "html", "htm",    "css",  "scss", "js",
                                                "jsx",  "mjs", "cjs",      "ts",  "tsx",   "vue",   "svelte", "astro", "json", "toml", "yaml",
                                                "yml",  "xml", "plist",    "strings", "py", "rs",   "go",   "rb",     "php",  "swift", "kt",
                                                "java", "cs",  "dart",     "liquid", "njk", "ejs",  "hbs",  "csv"};

bool index_skipped_folder(std::string_view name) {
  return std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) != std::end(kSkippedFolders);
}

std::vector<std::string> index_components(std::string_view rel) {
  std::vector<std::string> out;
  while (true) {
    size_t slash = rel.find('/');
    out.emplace_back(rel.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

// The files the walker yields (ignore files honoured, hidden entries skipped), relative to
// the project: ripgrep's file listing, one level deeper than listed so that the folders of
// the third level show.
std::vector<std::string> index_walk(const std::string& project) {
  const char* path_env = ::getenv("PATH");
  const std::string rg = path_program_find(path_env ? path_env : "", "rg");
  if (rg.empty()) return {};
  auto out = program_output_capped(rg, {"--files", "--no-config", "--no-messages", "--null", "--max-depth", "4", "--max-filesize",
                                        std::to_string(kWalkFileMost)},
                                   project, {}, kWalkOutputMost, kGitReadWait);
  // ripgrep exits 1 when it finds no file at all: nothing to list either way.
  if (!out) return {};
  std::vector<std::string> files;
  std::string_view rest = out->bytes;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view p = rest.substr(0, nul);
    if (p.starts_with("./")) p.remove_prefix(2);
    if (!p.empty()) files.emplace_back(p);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return files;
}

struct WalkEntry {
  std::vector<std::string> parts;
  bool folder = false;
};

bool note_of_person(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.empty() || text_trim(lines[0]) != "---") return false;
  bool in_metadata = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (text_trim(line) == "---") break;
    if (!line.starts_with(" ")) in_metadata = text_trim(line) == "metadata:";
    if (line.starts_with(" ") && !in_metadata) continue;
    std::string_view t = text_trim(line);
    if (!t.starts_with("type:")) continue;
    std::string_view type = text_trim(t.substr(5));
    while (!type.empty() && (type.front() == '"' || type.front() == '\'')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == '"' || type.back() == '\'')) type.remove_suffix(1);
    if (type == "user" || type == "feedback") return true;
  }
  return false;
}

size_t utf8_floor(std::string_view text, size_t n) {
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

bool build_file_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"go.mod",       "pom.xml",      "gemfile",       "makefile",       "build.sh",
                                                "justfile",     "build.bat",    "cargo.toml",    "package.json",   "build.gradle",
                                                "pubspec.yaml", "composer.json", "pyproject.toml", "cmakelists.txt", "requirements.txt"};
  const std::string lower = ascii_lower(name);
  if (std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames)) return true;
  return name.ends_with(".sln") || name.ends_with(".csproj");
}

std::optional<std::pair<std::string, bool>> text_file_head_read(const std::string& path, size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes(limit + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  const bool more = got > limit;
  if (!utf8_valid(bytes)) {
    // Reading stopped inside a character: the valid beginning counts.
    size_t keep = bytes.size();
    bool fixed = false;
    for (size_t back = 1; more && back <= 3 && back <= bytes.size() && !fixed; ++back) {
      if (utf8_valid(std::string_view(bytes).substr(0, bytes.size() - back))) {
        keep = bytes.size() - back;
        fixed = true;
      }
    }
    if (!fixed) return std::nullopt;
    bytes.resize(keep);
  }
  bytes.resize(utf8_floor(bytes, limit));
  return std::pair{std::move(bytes), more};
}

size_t index_section_add(std::string& index, std::string_view title, std::string_view text, size_t limit, MemoryIndexReport& report) {
  if (text_looks_secret(title) || text_looks_secret(text)) {
    ++report.skipped_unsafe;
    return 0;
  }
  auto [masked_title, title_masks] = email_addresses_mask(title);
  auto [masked, text_masks] = email_addresses_mask(text);
  const std::string header = "\n=== DATA: " + masked_title + " ===\n";
  const long room_signed = static_cast<long>(kIndexMost) - static_cast<long>(index.size()) - static_cast<long>(header.size()) - 1;
  const size_t room = room_signed < 0 ? 0 : static_cast<size_t>(room_signed);
  const size_t kept = utf8_floor(masked, std::min({room, limit, masked.size()}));
  if (kept < masked.size()) report.truncated = true;
  if (kept == 0) return 0;
  report.redacted_emails += static_cast<int64_t>(title_masks.size());
  for (size_t end : text_masks)
    if (end <= kept) ++report.redacted_emails;
  index += header;
  index.append(masked, 0, kept);
  index += "\n";
  return kept;
}

std::pair<std::string, MemoryIndexReport> memory_index_make(const std::string& project, const std::optional<std::string>& memory_folder) {
  std::string index;
  MemoryIndexReport report;
  if (memory_folder) {
    if (auto head = text_file_head_read(*memory_folder + "/MEMORY.md", kMemoryIndexMost)) {
      report.truncated = report.truncated || head->second;
      report.index_bytes = static_cast<int64_t>(index_section_add(index, "MEMORY.md index", head->first, kMemoryIndexMost, report));
    }
  }

  // The walk: every folder on the way to a yielded file, then the files, in the order of a
  // walk that visits each folder's entries sorted by name.
  std::vector<WalkEntry> entries;
  {
    std::vector<std::vector<std::string>> seen_folders;
    for (const auto& file : index_walk(project)) {
      auto parts = index_components(file);
      bool dropped = false;
      for (const auto& p : parts) dropped = dropped || p.starts_with(".") || index_skipped_folder(p) || path_looks_secret(p);
      if (dropped) continue;
      for (size_t depth = 1; depth < parts.size() && depth <= 3; ++depth) {
        std::vector<std::string> folder(parts.begin(), parts.begin() + static_cast<long>(depth));
        if (std::find(seen_folders.begin(), seen_folders.end(), folder) == seen_folders.end()) {
          seen_folders.push_back(folder);
          entries.push_back({folder, true});
        }
      }
      if (parts.size() <= 3) entries.push_back({parts, false});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.parts < b.parts; });
  std::string listing;
  std::vector<std::string> remembered;
  for (const auto& e : entries) {
    if (report.names >= kListingLines) {
      report.truncated = true;
      break;
    }
    std::string rel;
    for (size_t i = 0; i < e.parts.size(); ++i) rel += (i ? "/" : "") + e.parts[i];
    const std::string full = project + "/" + rel;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const bool top = e.parts.size() == 1;
    if (!e.folder) {
      const bool build = top && S_ISREG(st.st_mode) && build_file_name(e.parts[0]);
      if (!build && !project_file_wanted(rel, static_cast<uint64_t>(st.st_size))) continue;
    }
    if (text_looks_secret(rel)) continue;
    if (top && !e.folder) remembered.push_back(e.parts[0]);
    const std::string line = rel + (e.folder ? "/" : "") + "\n";
    if (listing.size() + line.size() > kListingMost) {
      report.truncated = true;
      break;
    }
    listing += line;
    ++report.names;
  }
  index_section_add(index, "project names only", listing, kListingMost, report);

  for (const auto& name : remembered) {
    if (ascii_lower(name) != "readme.md") continue;
    if (auto head = text_file_head_read(project + "/" + name, kReadmeMost)) {
      report.truncated = report.truncated || head->second;
      report.readme_bytes = static_cast<int64_t>(index_section_add(index, "README.md beginning", head->first, kReadmeMost, report));
    }
    break;
  }

  std::vector<std::string> builds;
  for (const auto& name : remembered)
    if (build_file_name(name)) builds.push_back(name);
  std::sort(builds.begin(), builds.end());
  if (builds.size() > 12) builds.resize(12);
  size_t build_total = 0;
  for (const auto& name : builds) {
    auto head = text_file_head_read(project + "/" + name, kBuildFileRead);
    if (!head) continue;
    report.truncated = report.truncated || head->second;
    std::string first;
    std::string_view rest = head->first;
    for (int n = 0; n < 20 && !rest.empty(); ++n) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      first += (n ? "\n" : "") + std::string(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    const size_t left = build_total >= kBuildFilesMost ? 0 : kBuildFilesMost - build_total;
    const size_t added = index_section_add(index, name, first, left, report);
    if (added > 0) {
      ++report.build_files;
      build_total += added;
    }
  }

  if (memory_folder) {
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, std::string>> notes;
    for (fs::directory_iterator it(*memory_folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      notes.emplace_back(fs::last_write_time(it->path(), tec), it->path().filename().string());
    }
    if (!ec) {
      std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
      for (const auto& [when, name] : notes) {
        auto head = text_file_head_read(*memory_folder + "/" + name, kNoteMost);
        if (!head || !note_of_person(head->first)) continue;
        report.truncated = report.truncated || head->second;
        if (index_section_add(index, name, head->first, kNoteMost, report) > 0) ++report.notes;
      }
    }
  }
  report.bytes = static_cast<int64_t>(index.size());
  return {index, report};
}

std::string memory_index_report_json(const MemoryIndexReport& r) {
  return json_dump(Json{{"bytes", r.bytes},       {"index_bytes", r.index_bytes},         {"notes", r.notes},
                        {"skipped_unsafe", r.skipped_unsafe}, {"redacted_emails", r.redacted_emails}, {"names", r.names},
                        {"readme_bytes", r.readme_bytes}, {"build_files", r.build_files}, {"truncated", r.truncated}});
}

}  // namespace tv
