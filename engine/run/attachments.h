// The attachments of a prompt as the agent programs are told of them: the wait until their
// conversion to text is over (bounded), the person's prompt kept as the note of a file
// that has none, and the item that says where each file, its text and its pictures are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Db;

/// One stored attachment with what the items read of it; `report` is the conversion
/// report's JSON text (empty when none).
struct PromptFile {
  std::string id;
  std::string kind;
  std::string path;
  std::string sent_path;
  std::string media_type;
  std::string note;
  std::string text_path;
  std::string about;
  std::string conv;
  std::string report;
};

/// How long the wait lasts and how often it looks again.
struct AttachWait {
  std::chrono::milliseconds limit{30000};
  std::chrono::milliseconds every{200};
};

/// The prompt's attachments by creation time, then row order; the database's error.
Result<std::vector<PromptFile>> prompt_attachments_list(Db& db, std::string_view prompt_id);
/// The attachments with these ids, in the order given (unknown ids skipped).
Result<std::vector<PromptFile>> attachments_by_ids(Db& db, const std::vector<std::string>& ids);

/// Stores what the owner said the file is; the row as it is now, none when no row has the id.
Result<std::optional<PromptFile>> attachment_about_set(Db& db, std::string_view id, std::string_view about);

/// Reads the list again while one is still being converted, until the limit has passed
/// (then the last list is taken as it is), and gives every file without a note of its own
/// the first 600 characters of the trimmed prompt text. The error of a read or of a note.
Result<std::vector<PromptFile>> attachments_wait_listed(Db& db, const std::function<Result<std::vector<PromptFile>>()>& list,
                                                        std::string_view prompt_text, AttachWait wait = {});
/// The same for the attachments of a stored prompt.
Result<std::vector<PromptFile>> attachments_wait_ready(Db& db, std::string_view prompt_id, std::string_view prompt_text,
                                                       AttachWait wait = {});

/// The item of one attachment under the prompt's "Attached files" heading: the file given
/// to the agent and, one per line, its web address, its text file, its pictures folder, the
/// owner's note and the pages missing from its text. Never fails.
std::string prompt_attachments_text(const PromptFile& file);

/// The page numbers in decimal joined with ", ".
std::string page_numbers_text(const std::vector<uint32_t>& pages);

}  // namespace tv
