// The attachments of a prompt; see attachments.h.
#include "engine/run/attachments.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr size_t kAboutFromPromptChars = 600;
constexpr std::string_view kAttachColumns =
    "SELECT id, kind, path, sent_path, media_type, note, text_path, about, conv, report FROM attachments ";

PromptFile attach_row(const Stmt& st) {
  PromptFile f;
  f.id = st.text(0);
  f.kind = st.text(1);
  f.path = st.text(2);
  f.sent_path = st.text(3);
  f.media_type = st.text(4);
  f.note = st.text(5);
  f.text_path = st.text(6);
  f.about = st.text(7);
  f.conv = st.text(8);
  f.report = st.text(9);
  return f;
}

// Whether the path names an existing thing of that kind, links followed; an error is "no".
bool attach_exists(const std::string& path, bool folder) {
  if (path.empty()) return false;
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return false;
  return folder ? std::filesystem::is_directory(st) : std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

std::vector<uint32_t> attach_pages(const Json& v) {
  std::vector<uint32_t> out;
  if (!v.is_array()) return out;
  for (const Json& n : v)
    if (n.is_number_unsigned() || (n.is_number_integer() && n.get<int64_t>() >= 0))
      out.push_back(static_cast<uint32_t>(n.get<uint64_t>()));
  return out;
}

}  // namespace

Result<std::vector<PromptFile>> prompt_attachments_list(Db& db, std::string_view prompt_id) {
  auto conn = db.lock();
  return conn->rows(std::string(kAttachColumns) + "WHERE prompt_id=?1 ORDER BY created_at, rowid", attach_row,
                    prompt_id);
}

Result<std::vector<PromptFile>> attachments_by_ids(Db& db, const std::vector<std::string>& ids) {
  std::vector<PromptFile> out;
  for (const std::string& id : ids) {
    auto conn = db.lock();
    auto rows = conn->rows(std::string(kAttachColumns) + "WHERE id=?1", attach_row, id);
    if (!rows) return std::unexpected(rows.error());
    for (PromptFile& f : *rows) out.push_back(std::move(f));
  }
  return out;
}

Result<std::optional<PromptFile>> attachment_about_set(Db& db, std::string_view id, std::string_view about) {
  auto conn = db.lock();
  if (auto r = conn->run("UPDATE attachments SET about=?2 WHERE id=?1", id, about); !r) return std::unexpected(r.error());
  return conn->one(std::string(kAttachColumns) + "WHERE id=?1", attach_row, id);
}

Result<std::vector<PromptFile>> attachments_wait_listed(Db& db, const std::function<Result<std::vector<PromptFile>>()>& list,
                                                        std::string_view prompt_text, AttachWait wait) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<PromptFile> files;
  while (true) {
    auto read = list();
    if (!read) return std::unexpected(read.error());
    files = std::move(*read);
    if (files.empty()) return files;
    const bool working = std::any_of(files.begin(), files.end(), [](const PromptFile& f) { return f.conv == "working"; });
    // Past the limit (strictly) the list goes out as it was read last.
    if (!working || std::chrono::steady_clock::now() - start > wait.limit) break;
    std::this_thread::sleep_for(wait.every);
  }
  const std::string_view text = text_trim(prompt_text);
  if (text.empty()) return files;
  const std::u32string chars = utf8_decode(text);
  const std::string about = utf8_encode(std::u32string_view(chars).substr(0, kAboutFromPromptChars));
  for (PromptFile& f : files) {
    if (f.kind == "image" || !text_trim(f.about).empty()) continue;
    auto stored = attachment_about_set(db, f.id, about);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) f = std::move(**stored);
  }
  return files;
}

Result<std::vector<PromptFile>> attachments_wait_ready(Db& db, std::string_view prompt_id, std::string_view prompt_text,
                                                       AttachWait wait) {
  const std::string id(prompt_id);
  return attachments_wait_listed(db, [&db, &id] { return prompt_attachments_list(db, id); }, prompt_text, wait);
}

std::string prompt_attachments_text(const PromptFile& file) {
  if (file.media_type == "application/x-tollivane-path") {
    auto text = text_file_read(file.sent_path);
    if (!text || !*text || !utf8_valid(**text)) return file.sent_path;
    return **text;
  }
  std::string item = file.sent_path;
  auto line = [&item](std::string_view rest) {
    item += "\n  ";
    item += rest;
  };
  if (file.note.size() >= 9 && file.note.starts_with("from ") && file.note.substr(5).starts_with("http"))
    line("a page of the web, fetched from " + file.note.substr(5));
  const bool has_text = attach_exists(file.text_path, false);
  if (has_text) {
    line(
        "its text, taken out of it without a model (read this first; open the original only for what the text lacks): " +
        file.text_path);
    if (attach_exists(file.path + ".files", true)) line("the pictures inside it, named in the text: " + file.path + ".files");
  }
  if (const std::string_view about = text_trim(file.about); !about.empty())
    line("what the owner said this file is: " + std::string(about));
  if (file.report.empty()) return item;
  auto parsed = json_parse(file.report);
  if (!parsed || !parsed->is_object()) return item;
  const Json& report = *parsed;
  if (auto scanned = attach_pages(json_member(report, "scanned_pages")); !scanned.empty())
    line("not in the text: page(s) " + page_numbers_text(scanned) + " are pictures of text and were not read");
  if (const Json& read_by = json_member(report, "read_by"); read_by.is_object()) {
    for (const auto& [page, who] : read_by.items()) {
      if (who.is_string() && who.get<std::string>().starts_with("model:")) {
        line("some pages of it were read from their pictures by a model, not copied from the file: their numbers may "
             "be wrong, check them against the original");
        break;
      }
    }
  }
  if (auto broken = attach_pages(json_member(report, "broken_pages")); !broken.empty())
    line("not in the text: the letters of page(s) " + page_numbers_text(broken) + " could not be read from the file");
  if (const Json& left = json_member(report, "left_out"); left.is_array() && !left.empty()) {
    std::string joined;
    for (const Json& t : left)
      if (t.is_string()) joined += (joined.empty() ? "" : ", ") + t.get<std::string>();
    line("left out of the text on purpose (hidden in the file): " + joined);
  }
  const Json& state = json_member(report, "state");
  if (!has_text && state.is_string() && state.get<std::string>() == "failed") {
    const Json& error = json_member(report, "error");
    line("its text could not be taken out (" + (error.is_string() ? error.get<std::string>() : std::string()) + ")");
  }
  return item;
}

std::string page_numbers_text(const std::vector<uint32_t>& pages) {
  std::string out;
  for (uint32_t p : pages) out += (out.empty() ? "" : ", ") + std::to_string(p);
  return out;
}

}  // namespace tv
