// Edits read from a session's transcript. See edits_read.h.
#include "engine/changes/edits_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/sessions/grok_files.h"
#include "engine/sessions/step_lines.h"
#include "engine/store/project_keys.h"

namespace tv {

namespace {

struct EditEvent {
  std::string id;
  std::string path;
  EditOp op;
};

// What the rules of one program gather while the transcript is read.
struct EditsGathered {
  std::vector<EditEvent> events;
  std::unordered_set<std::string> failed;
  std::unordered_map<std::string, BeforeText> befores;
};

std::string edits_text(const Json& object, std::string_view key) { return json_text_member(object, key).value_or(""); }

bool edits_flag(const Json& object, std::string_view key) {
  const Json& v = json_member(object, key);
  return v.is_boolean() && v.get<bool>();
}

EditOp edit_replace_of(const Json& input) {
  return edit_replace(edits_text(input, "old_string"), edits_text(input, "new_string"), edits_flag(input, "replace_all"));
}

void claude_line_read(const Json& line, const std::string& folder, EditsGathered& out) {
  const Json& content = json_member(json_member(line, "message"), "content");
  if (!content.is_array()) return;
  const std::string type = edits_text(line, "type");
  for (const Json& item : content) {
    const std::string item_type = edits_text(item, "type");
    if (type == "assistant" && item_type == "tool_use") {
      const Json& input = json_member(item, "input");
      const std::string id = edits_text(item, "id");
      const std::string path = tool_path_resolve(folder, edits_text(input, "file_path"));
      const std::string name = edits_text(item, "name");
      if (name == "Edit") {
        out.events.push_back({id, path, edit_replace_of(input)});
      } else if (name == "MultiEdit") {
        const Json& edits = json_member(input, "edits");
        if (!edits.is_array()) continue;
        for (const Json& e : edits) out.events.push_back({id, path, edit_replace_of(e)});
      } else if (name == "Write") {
        out.events.push_back({id, path, edit_write(edits_text(input, "content"))});
      }
    } else if (type == "user" && item_type == "tool_result") {
      const std::string id = edits_text(item, "tool_use_id");
      if (edits_flag(item, "is_error")) {
        out.failed.insert(id);
        continue;
      }
      const Json& result = json_member(line, "toolUseResult");
      const std::string kind = edits_text(result, "type");
      if (kind == "create") {
        out.befores[id] = {BeforeText::Kind::absent, ""};
      } else if (kind == "update") {
        if (auto original = json_text_member(result, "originalFile")) out.befores[id] = {BeforeText::Kind::text, *original};
      }
    }
  }
}

void codex_patch_add(std::string_view patch, const std::string& folder, const std::string& id, EditsGathered& out) {
  for (auto& [path, op] : patch_edits_read(patch)) out.events.push_back({id, tool_path_resolve(folder, path), std::move(op)});
}

void codex_line_read(const Json& line, const std::string& folder, size_t parsed, EditsGathered& out) {
  if (edits_text(line, "type") != "response_item") return;
  const Json& payload = json_member(line, "payload");
  const std::string type = edits_text(payload, "type");
  const std::string name = edits_text(payload, "name");
  const std::string id = "codex-" + std::to_string(parsed);
  if (type == "custom_tool_call" && name == "apply_patch") {
    codex_patch_add(edits_text(payload, "input"), folder, id, out);
  } else if (type == "custom_tool_call" && name == "exec") {
    const std::string script = edits_text(payload, "input");
    constexpr std::string_view kCall = "tools.apply_patch(";
    for (size_t at = script.find(kCall); at != std::string::npos; at = script.find(kCall, at + 1)) {
      if (auto patch = script_patch_argument(script, at + kCall.size())) codex_patch_add(*patch, folder, id, out);
    }
  } else if (type != "custom_tool_call" && name == "apply_patch") {
    auto args = json_parse(edits_text(payload, "arguments"));
    if (!args) return;
    auto patch = json_text_member(*args, "input");
    if (!patch) patch = json_text_member(*args, "patch");
    if (patch) codex_patch_add(*patch, folder, id, out);
  }
}

const Json* diff_content_item(const Json& content) {
  if (!content.is_array()) return nullptr;
  for (const Json& item : content)
    if (edits_text(item, "type") == "diff") return &item;
  return nullptr;
}

void grok_line_read(const Json& line, const std::string& folder, EditsGathered& out) {
  const Json& update = json_member(json_member(line, "params"), "update");
  const std::string id = edits_text(update, "toolCallId");
  const std::string kind = edits_text(update, "sessionUpdate");
  if (kind == "tool_call") {
    const Json& raw = json_member(update, "rawInput");
    const std::string path = tool_path_resolve(folder, edits_text(raw, "file_path"));
    const std::string name = grok_tool_name(update);
    if (name == "write") out.events.push_back({id, path, edit_write(edits_text(raw, "content"))});
    if (name == "search_replace") out.events.push_back({id, path, edit_replace_of(raw)});
  } else if (kind == "tool_call_update") {
    const std::string status = edits_text(update, "status");
    if (status == "failed") {
      out.failed.insert(id);
    } else if (status == "completed" && edits_text(json_member(update, "rawOutput"), "type") != "SearchReplace") {
      const Json* diff = diff_content_item(json_member(update, "content"));
      if (!diff) return;
      auto old_text = json_text_member(*diff, "oldText");
      if (!old_text) return;
      out.befores[id] = old_text->empty() ? BeforeText{BeforeText::Kind::absent, ""} : BeforeText{BeforeText::Kind::text, *old_text};
    }
  }
}

// A line is parsed only when it names a wanted file or carries a failure mark, so a large
// transcript costs one lower-casing per line.
bool edits_line_wanted(const std::string& line, const std::vector<std::string>& needles) {
  if (line.find("\"is_error\":true") != std::string::npos || line.find("\"status\":\"failed\"") != std::string::npos) return true;
  const std::string lower = unicode_lower(std::string_view(line));
  for (const auto& n : needles)
    if (lower.find(n) != std::string::npos) return true;
  return false;
}

// The patch reader's current file and its collected lines.
struct PatchReader {
  std::optional<std::string> path;
  bool add = false;
  std::vector<std::string> old_lines, new_lines, added;
  std::vector<std::pair<std::string, EditOp>> out;
};

std::string patch_lines_join(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) s += '\n';
    s += lines[i];
  }
  return s;
}

void patch_hunk_flush(PatchReader& r) {
  if (r.path) {
    if (r.add) {
      r.out.emplace_back(*r.path, edit_write(patch_lines_join(r.added) + "\n", {BeforeText::Kind::absent, ""}));
    } else if (!r.old_lines.empty() || !r.new_lines.empty()) {
      r.out.emplace_back(*r.path, edit_replace(patch_lines_join(r.old_lines), patch_lines_join(r.new_lines), false));
    }
  }
  r.old_lines.clear();
  r.new_lines.clear();
  r.added.clear();
}

std::string patch_rest(std::string_view line, std::string_view head) { return std::string(text_trim(line.substr(head.size()))); }

}  // namespace

EditOp edit_replace(std::string old_text, std::string new_text, bool all) {
  EditOp op;
  op.kind = EditOp::Kind::replace;
  op.old_text = std::move(old_text);
  op.new_text = std::move(new_text);
  op.all = all;
  return op;
}

EditOp edit_write(std::string content, BeforeText before) {
  EditOp op;
  op.kind = EditOp::Kind::write;
  op.new_text = std::move(content);
  op.before = std::move(before);
  return op;
}

EditOp edit_remove() {
  EditOp op;
  op.kind = EditOp::Kind::remove;
  return op;
}

std::string tool_path_resolve(const std::string& project_folder, std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (p.is_absolute()) return std::string(path);
  return (std::filesystem::path(project_folder) / p).string();
}

std::vector<std::pair<std::string, EditOp>> patch_edits_read(std::string_view patch) {
  PatchReader r;
  while (!patch.empty()) {
    size_t nl = patch.find('\n');
    std::string_view line = patch.substr(0, nl);
    patch.remove_prefix(nl == std::string_view::npos ? patch.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("*** Add File: ")) {
      patch_hunk_flush(r);
      r.path = patch_rest(line, "*** Add File: ");
      r.add = true;
    } else if (line.starts_with("*** Update File: ")) {
      patch_hunk_flush(r);
      r.path = patch_rest(line, "*** Update File: ");
      r.add = false;
    } else if (line.starts_with("*** Delete File: ")) {
      patch_hunk_flush(r);
      r.out.emplace_back(patch_rest(line, "*** Delete File: "), edit_remove());
      r.path.reset();
    } else if (line.starts_with("***")) {
      // A moved file's edits are not read: its lines are dropped with the current file.
      if (line.starts_with("*** Move to: ")) {
        r.path.reset();
        r.old_lines.clear();
        r.new_lines.clear();
      } else if (line.starts_with("*** End Patch")) {
        patch_hunk_flush(r);
        r.path.reset();
      }
    } else if (!r.path) {
      continue;
    } else if (r.add) {
      r.added.emplace_back(line.starts_with("+") ? line.substr(1) : line);
    } else if (line.empty()) {
      r.old_lines.emplace_back();
      r.new_lines.emplace_back();
    } else if (line.starts_with("@@")) {
      patch_hunk_flush(r);
    } else if (line[0] == ' ') {
      r.old_lines.emplace_back(line.substr(1));
      r.new_lines.emplace_back(line.substr(1));
    } else if (line[0] == '+') {
      r.new_lines.emplace_back(line.substr(1));
    } else if (line[0] == '-') {
      r.old_lines.emplace_back(line.substr(1));
    }
  }
  patch_hunk_flush(r);
  return std::move(r.out);
}

std::map<std::string, std::vector<EditOp>> transcript_edits_read(const std::string& transcript, std::string_view provider,
                                                                 const std::string& project_folder,
                                                                 const std::set<std::string>& wanted_keys) {
  std::map<std::string, std::vector<EditOp>> result;
  std::vector<std::string> needles;
  for (const auto& key : wanted_keys) {
    size_t slash = key.rfind('\\');
    std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    // Lines are looked at lower-cased, so the names are too.
    if (!name.empty()) needles.push_back(unicode_lower(std::string_view(name)));
  }
  int fd = ::open(transcript.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  EditsGathered got;
  size_t parsed = 0;
  std::string pending;
  char buf[8192];
  auto take_line = [&](const std::string& raw) {
    std::string line = utf8_lossy(raw);
    if (!edits_line_wanted(line, needles)) return;
    auto json = json_parse(line);
    if (!json) return;
    ++parsed;
    if (provider == "codex") {
      codex_line_read(*json, project_folder, parsed, got);
    } else if (provider == "grok") {
      grok_line_read(*json, project_folder, got);
    } else {
      claude_line_read(*json, project_folder, got);
    }
  };
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      take_line(pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  ::close(fd);
  if (!pending.empty()) take_line(pending);
  for (auto& ev : got.events) {
    if (got.failed.contains(ev.id)) continue;
    std::string key = project_path_key(ev.path);
    if (!wanted_keys.contains(key)) continue;
    if (ev.op.kind == EditOp::Kind::write) {
      if (auto b = got.befores.find(ev.id); b != got.befores.end()) ev.op.before = b->second;
    }
    result[key].push_back(std::move(ev.op));
  }
  return result;
}

}  // namespace tv
