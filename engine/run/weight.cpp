// Session weight. See weight.h.
#include "engine/run/weight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/sessions/claude_transcript.h"
#include "engine/sessions/codex_rollout.h"
#include "engine/base/args.h"
#include "engine/store/db.h"

namespace tv {

namespace {

std::optional<int64_t> weight_int(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<int64_t>();
}

// `previous` is the total reported before, 0 when none.
void weight_event_apply(SessionWeight& w, double& previous, std::string_view kind, const Json& body) {
  if (kind == "compacted") {
    if (auto post = weight_int(json_member(json_member(body, "compact_metadata"), "post_tokens"))) w.context_tokens = *post;
  } else if (kind == "cleared") {
    w = SessionWeight{};
    previous = 0;
  } else if (kind == "said") {
    if (auto size = claude_input_tokens(json_member(json_member(body, "message"), "usage")); size && *size > 0)
      w.context_tokens = *size;
  } else if (kind == "turn_end") {
    const Json& total = json_member(body, "total_cost_usd");
    if (total.is_number()) {
      const double now = total.get<double>();
      w.cost_total = now;
      w.cost_last = std::max(0.0, now - previous);
      previous = now;
    }
    if (auto turns = weight_int(json_member(body, "num_turns"))) w.calls_last = *turns;
    if (auto window = model_usage_context_window(json_member(body, "modelUsage"))) w.context_window = *window;
  }
}

// The last `kWeightLogTailBytes` of the file; none when it cannot be opened or read.
std::optional<std::string> weight_log_tail(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const off_t from = std::max<off_t>(0, st.st_size - kWeightLogTailBytes);
    std::string text(static_cast<size_t>(st.st_size - from), '\0');
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

// The newest token count of a Codex log's tail, read from its last line backwards.
void weight_codex_log_read(SessionWeight& w, std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = text.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    if (line.size() < 13 || line.find("\"token_count\"") == std::string_view::npos) continue;
    auto parsed = json_parse(line);
    if (!parsed || json_str_field(*parsed, "type") != "event_msg") continue;
    const Json& payload = json_member(*parsed, "payload");
    if (json_str_field(payload, "type") != "token_count") continue;
    auto tokens = codex_token_info(payload);
    if (!tokens) continue;
    w.context_tokens = tokens->first;
    if (!w.context_window && tokens->second) w.context_window = *tokens->second;
    return;
  }
}

}  // namespace

std::optional<int64_t> model_usage_context_window(const Json& model_usage) {
  if (!model_usage.is_object()) return std::nullopt;
  std::optional<int64_t> largest;
  for (const Json& entry : model_usage) {
    std::optional<int64_t> window = weight_int(json_member(entry, "contextWindow"));
    if (window && (!largest || *window > *largest)) largest = window;
  }
  return largest;
}

Result<SessionWeight> session_context_usage(Db& db, std::string_view native_id) {
  SessionWeight w;
  if (native_id.empty()) return w;
  {
    auto c = db.lock();
    auto run = c->one("SELECT id FROM runs WHERE native_id=?1 ORDER BY id DESC LIMIT 1", first_int64, native_id);
    if (!run) return std::unexpected(run.error());
    if (*run) {
      double previous = 0;
      auto read = c->each(
          "SELECT kind, body FROM run_events WHERE run_id=?1 AND kind IN ('said','turn_end','compacted','cleared') "
          "ORDER BY id",
          [&](const Stmt& ev) {
            auto body = json_parse(ev.text(1));
            if (body) weight_event_apply(w, previous, ev.text(0), *body);
          },
          **run);
      if (!read) return std::unexpected(read.error());
    }
  }
  if (w.context_tokens) return w;
  std::string file_path;
  int64_t row_tokens = 0;
  {
    auto c = db.lock();
    auto row = c->one("SELECT file_path, context_tokens FROM sessions WHERE provider='codex' AND native_id=?1",
                      [](const Stmt& r) { return std::pair{r.text(0), r.int64(1)}; }, native_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return w;
    file_path = (**row).first;
    row_tokens = (**row).second;
  }
  if (auto tail = weight_log_tail(file_path)) weight_codex_log_read(w, *tail);
  if (!w.context_tokens && row_tokens > 0) w.context_tokens = row_tokens;
  return w;
}

Json session_weight_json(const SessionWeight& w) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json o = Json::object();
  o["context_tokens"] = opt(w.context_tokens);
  o["context_window"] = opt(w.context_window);
  o["cost_total"] = opt(w.cost_total);
  o["cost_last"] = opt(w.cost_last);
  o["calls_last"] = opt(w.calls_last);
  return o;
}

}  // namespace tv
