// Session log listings. See log_files.h.
#include "engine/sessions/log_files.h"

#include <filesystem>
#include <system_error>

#include "engine/base/text.h"
#include "engine/sessions/grok_files.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

// The entries of a folder (no links followed); nothing when it cannot be read.
std::vector<fs::directory_entry> listing_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

bool listing_is_folder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

bool listing_has_jsonl(const fs::path& p) { return p.extension() == ".jsonl"; }

void listing_add(std::vector<SessionLogFile>& out, const fs::path& p, std::string label, Provider provider) {
  auto st = log_file_stat(p.string());
  if (!st) return;
  out.push_back({p.string(), std::move(label), st->size, st->mtime_ms, provider});
}

void codex_walk(std::vector<SessionLogFile>& out, const fs::path& folder, int depth_left) {
  for (const auto& e : listing_entries(folder)) {
    if (listing_is_folder(e)) {
      if (depth_left > 0) codex_walk(out, e.path(), depth_left - 1);
    } else if (listing_has_jsonl(e.path())) {
      listing_add(out, e.path(), "", Provider::codex);
    }
  }
}

}  // namespace

std::vector<SessionLogFile> claude_session_files_list(const std::string& projects_folder) {
  std::vector<SessionLogFile> out;
  for (const auto& project : listing_entries(projects_folder)) {
    if (!listing_is_folder(project)) continue;
    std::string label = utf8_lossy(project.path().filename().string());
    for (const auto& e : listing_entries(project.path()))
      if (listing_has_jsonl(e.path())) listing_add(out, e.path(), label, Provider::claude);
  }
  return out;
}

std::vector<SessionLogFile> codex_session_files_list(const std::string& sessions_folder) {
  std::vector<SessionLogFile> out;
  codex_walk(out, sessions_folder, 4);
  fs::path archived = fs::path(sessions_folder).parent_path() / "archived_sessions";
  for (const auto& e : listing_entries(archived))
    if (listing_has_jsonl(e.path())) listing_add(out, e.path(), "", Provider::codex);
  return out;
}

std::vector<SessionLogFile> grok_session_files_list(const std::string& sessions_folder) {
  std::vector<SessionLogFile> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(sessions_folder, ec))) return out;
  for (const auto& project : listing_entries(sessions_folder)) {
    if (!listing_is_folder(project)) continue;
    for (const auto& session : listing_entries(project.path())) {
      if (!listing_is_folder(session)) continue;
      for (const auto& e : listing_entries(session.path())) {
        if (e.path().filename() != "updates.jsonl") continue;
        listing_add(out, e.path(), grok_session_cwd(e.path().string()), Provider::grok);
      }
    }
  }
  return out;
}

std::vector<SessionLogFile> session_log_files_all() {
  std::vector<SessionLogFile> out;
  auto take = [&](std::vector<SessionLogFile> more) {
    for (auto& f : more) out.push_back(std::move(f));
  };
  for (const auto& f : session_folders(Provider::claude)) take(claude_session_files_list(f));
  for (const auto& f : session_folders(Provider::codex)) take(codex_session_files_list(f));
  for (const auto& f : session_folders(Provider::grok)) take(grok_session_files_list(f));
  return out;
}

std::vector<UsageLogFile> claude_log_files_list(const std::string& projects_folder) {
  std::vector<UsageLogFile> out;
  for (const auto& project : listing_entries(projects_folder)) {
    if (!listing_is_folder(project)) continue;
    for (const auto& e : listing_entries(project.path())) {
      std::error_code ec;
      auto status = e.symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(status)) {
        std::string session = utf8_lossy(e.path().filename().string());
        std::string session_path = (project.path() / (e.path().filename().string() + ".jsonl")).string();
        for (const auto& f : listing_entries(e.path() / "subagents")) {
          if (!listing_has_jsonl(f.path())) continue;
          if (auto rec = usage_log_file_new(Provider::claude, f.path().string(), session,
                                            claude_agent_id_from_file(f.path().string()), session_path))
            out.push_back(std::move(*rec));
        }
      } else if (listing_has_jsonl(e.path())) {
        if (auto rec = usage_log_file_new(Provider::claude, e.path().string(), file_stem_text(e.path().string()), "",
                                          e.path().string()))
          out.push_back(std::move(*rec));
      }
    }
  }
  return out;
}

std::vector<UsageLogFile> claude_log_files_of_folders(const std::vector<std::string>& folders) {
  std::vector<UsageLogFile> out;
  for (const auto& f : folders)
    for (auto& rec : claude_log_files_list(f)) out.push_back(std::move(rec));
  return out;
}

}  // namespace tv
