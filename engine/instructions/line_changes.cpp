// Line changes and putting a change back. See line_changes.h.
#include "engine/instructions/line_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/sessions/instr_changes.h"
#include "engine/store/db.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kLineTableMost = 4'000'000;
constexpr size_t kLineContext = 3;

std::vector<std::string_view> change_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string put_back_errno_text() { return std::strerror(errno); }

// Writes the bytes to a fresh file, replacing one of that name.
std::optional<std::string> put_back_write(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return put_back_errno_text();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = put_back_errno_text();
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return put_back_errno_text();
  return std::nullopt;
}

std::optional<std::string> put_back_copy(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

std::vector<LineChange> text_lines_diff(std::string_view before, std::string_view after) {
  const auto a = change_lines(before), b = change_lines(after);
  const size_t m = a.size(), n = b.size();
  std::vector<LineChange> walked;
  if (m != 0 && n != 0 && (static_cast<uint64_t>(m) * n > kLineTableMost || static_cast<uint64_t>(m) * n / n != m)) {
    for (auto l : a) walked.push_back({"del", std::string(l)});
    for (auto l : b) walked.push_back({"add", std::string(l)});
    return walked;
  }
  std::vector<uint32_t> t((m + 1) * (n + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return t[i * (n + 1) + j]; };
  for (size_t i = m; i-- > 0;)
    for (size_t j = n; j-- > 0;) at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  size_t i = 0, j = 0;
  while (i < m || j < n) {
    if (i < m && j < n && a[i] == b[j]) {
      walked.push_back({"same", std::string(a[i])});
      ++i, ++j;
    } else if (i == m) {
      walked.push_back({"add", std::string(b[j++])});
    } else if (j == n) {
      walked.push_back({"del", std::string(a[i++])});
    } else if (at(i + 1, j) < at(i, j + 1)) {
      walked.push_back({"add", std::string(b[j++])});
    } else {
      walked.push_back({"del", std::string(a[i++])});
    }
  }
  const size_t len = walked.size();
  std::vector<bool> kept(len, false);
  for (size_t k = 0; k < len; ++k) {
    if (walked[k].kind == "same") continue;
    for (size_t q = k >= kLineContext ? k - kLineContext : 0; q <= std::min(k + kLineContext, len - 1); ++q) kept[q] = true;
  }
  std::vector<LineChange> out;
  size_t folded = 0;
  for (size_t k = 0; k < len; ++k) {
    if (!kept[k]) {
      ++folded;
      continue;
    }
    if (folded) out.push_back({"skip", std::to_string(folded)});
    folded = 0;
    out.push_back(std::move(walked[k]));
  }
  if (folded) out.push_back({"skip", std::to_string(folded)});
  return out;
}

std::string line_changes_json(const std::vector<LineChange>& lines) {
  Json out = Json::array();
  for (const auto& l : lines) out.push_back(Json{{"kind", l.kind}, {"text", l.text}});
  return json_dump(out);
}

Result<std::vector<LineChange>> instr_change_lines_read(Db& db, int64_t id) {
  std::optional<int64_t> existed;
  std::string before, after;
  {
    auto row = db.lock()->one(
        "SELECT existed, before, after FROM instr_changes WHERE id=?1",
        [&](const Stmt& st) {
          if (!st.is_null(0)) existed = st.int64(0);
          before = utf8_lossy(st.blob(1));
          after = utf8_lossy(st.blob(2));
          return true;
        },
        id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::vector<LineChange>{};
  }
  // Without a known before state the whole after text shows as added.
  if (!existed) before.clear();
  return text_lines_diff(before, after);
}

std::string put_back_copy_name(int64_t now_ms, int64_t id, const std::string& path) {
  std::string stamp = utc_text_from_ms(now_ms);  // 2025-06-28T14:00:48.123Z
  std::string compact;
  for (char c : stamp.substr(0, 19))
    if (c != '-' && c != ':') compact += c == 'T' ? '-' : c;
  // compact is now YYYYMMDD-HHMMSS
  std::string name = utf8_lossy(fs::path(path).filename().string());
  if (name.empty()) name = "file";
  return compact + "-" + std::to_string(id) + "-" + name;
}

PutBackOutcome instr_change_restore(Db& db, int64_t id, const std::string& put_back_folder, int64_t now_ms) {
  auto conn = db.lock();
  std::string path;
  std::optional<int64_t> existed;
  std::optional<std::string> before, after;
  {
    auto row = conn->one(
        "SELECT path, existed, before, after FROM instr_changes WHERE id=?1",
        [&](const Stmt& st) {
          path = st.text(0);
          if (!st.is_null(1)) existed = st.int64(1);
          if (!st.is_null(2)) before = st.blob(2);
          if (!st.is_null(3)) after = st.blob(3);
          return true;
        },
        id);
    if (!row) return {"failed", row.error().display()};
    if (!*row) return {"unknown", ""};
  }
  if (!existed) return {"before_unknown", ""};
  const InstrFileContent now = instr_file_read(path);
  const bool changed = now.kind == InstrFileContent::Kind::text ? (!after || *after != now.text) : after.has_value();
  if (changed) return {"changed_since", ""};
  std::error_code ec;
  fs::create_directories(put_back_folder, ec);
  if (ec) return {"failed", ec.message()};
  const std::string copy = (fs::path(put_back_folder) / put_back_copy_name(now_ms, id, path)).string();
  if (*existed == 1) {
    // A change that deleted the file leaves nothing to copy: the before text is written back.
    if (now.kind != InstrFileContent::Kind::missing) {
      if (auto e = put_back_copy(path, copy)) return {"failed", *e};
    }
    const std::string temp = path + ".tollivane-put-back";
    if (auto e = put_back_write(temp, before.value_or(""))) return {"failed", *e};
    if (::rename(temp.c_str(), path.c_str()) != 0) return {"failed", put_back_errno_text()};
  } else {
    if (::rename(path.c_str(), copy.c_str()) != 0) {
      if (auto e = put_back_copy(path, copy)) return {"failed", *e};
      if (::unlink(path.c_str()) != 0) return {"failed", put_back_errno_text()};
    }
  }
  if (auto r = conn->run("UPDATE instr_changes SET state='put_back' WHERE id=?1", id); !r) return {"failed", r.error().display()};
  (void)instr_snapshot_take(*conn, path);
  return {};
}

}  // namespace tv
