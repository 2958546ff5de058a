// Usage by day and its export file.
#include "engine/usage/by_day.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <variant>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/sessions/records.h"
#include "engine/usage/groups.h"
#include "engine/store/db.h"

namespace tv {
namespace {

constexpr std::string_view kHeader =
    "\xEF\xBB\xBF"
    "day,project,session,session_id,provider,calls,input_not_cached,cache_read,cache_write_5m,cache_write_1h,output,"
    "value_at_list_prices_usd_not_charged,calls_without_a_price\r\n";

struct DayGroup {
  int64_t project_id = 0;
  int64_t input_uncached = 0, cache_read = 0, cache_write_5m = 0, cache_write_1h = 0, output = 0, reasoning = 0;
  int64_t calls = 0, cost = 0, unpriced = 0;
};

std::optional<std::string> local_date(int64_t at_ms, const date::time_zone* zone) {
  using namespace std::chrono;
  // Floor division to seconds, so times before 1970 fall on the right day.
  const int64_t secs = at_ms / 1000 - (at_ms % 1000 < 0 ? 1 : 0);
  if (secs < -62135596800LL || secs > 253402300799LL) return std::nullopt;  // years 1..9999
  try {
    const date::sys_seconds tp{seconds(secs)};
    date::local_days day = zone ? date::floor<date::days>(zone->to_local(tp))
                                : date::local_days(date::floor<date::days>(tp).time_since_epoch());
    return date::format("%Y-%m-%d", day);
  } catch (...) {
    return std::nullopt;
  }
}

std::string money_text(int64_t micro) { return fmt::format("{}.{:06}", micro / 1000000, micro % 1000000); }

struct SessionNames {
  std::string title, provider;
};

Result<std::map<std::string, SessionNames>> sessions_of(Db& db, const UsageWhere& w) {
  std::map<std::string, SessionNames> out;
  auto c = db.lock();
  auto st = usage_where_query(*c,
                        "SELECT u.session_id, min(u.provider), coalesce(s.title_user, ''), "
                        "coalesce(s.title_native, ''), coalesce(s.first_prompt, '') FROM (SELECT * FROM usage_rows" +
                            w.text + ") u LEFT JOIN sessions s ON s.id=u.session_id GROUP BY u.session_id",
                        w);
  if (!st) return std::unexpected(st.error());
  auto read = st->each([&](const Stmt& row) {
    out[row.text(0)] = {usage_session_title(row.text(2), row.text(3), row.text(4)), row.text(1)};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace

UsageFilter usage_filter_from_args(const Json& args) {
  UsageFilter f;
  const Json& span = json_member(args, "span");
  auto whole = [&](const char* name) -> std::optional<int64_t> {
    const Json& v = json_member(span, name);
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
  };
  f.from_ms = whole("from_ms");
  f.to_ms = whole("to_ms");
  f.account_id = whole("account_id");
  f.project_id = whole("project_id");
  f.session_id = json_text_member(span, "session_id");
  if (auto p = json_text_member(span, "provider"); p && provider_parse(*p)) f.provider = *p;
  return f;
}

std::string csv_field(std::string_view text) {
  std::string s;
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) s = "'";
  s.append(text);
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char ch : s) {
    if (ch == '"') q += '"';
    q += ch;
  }
  q += '"';
  return q;
}

Result<std::string> usage_by_day_csv(Db& db, const UsageFilter& filter, const date::time_zone* zone) {
  const UsageWhere w = usage_filter_where(filter);
  std::map<std::pair<std::string, std::string>, DayGroup> groups;
  {
    auto c = db.lock();
    auto st = usage_where_query(*c,
                          "SELECT at_ms, session_id, project_id, input_uncached, cache_read, cache_write_5m, "
                          "cache_write_1h, output, reasoning, cost_micro FROM usage_rows" +
                              w.text,
                          w);
    if (!st) return std::unexpected(st.error());
    auto read = st->each([&](const Stmt& row) {
      auto day = local_date(row.int64(0), zone);
      if (!day) return;
      DayGroup& g = groups[{std::move(*day), row.text(1)}];
      g.project_id = row.int64(2);
      g.input_uncached += row.int64(3);
      g.cache_read += row.int64(4);
      g.cache_write_5m += row.int64(5);
      g.cache_write_1h += row.int64(6);
      g.output += row.int64(7);
      g.reasoning += row.int64(8);
      ++g.calls;
      if (row.is_null(9))
        ++g.unpriced;
      else
        g.cost += row.int64(9);
    });
    if (!read) return std::unexpected(read.error());
  }
  std::map<int64_t, std::string> projects;
  {
    auto read = db.lock()->each("SELECT id, name FROM projects",
                                [&](const Stmt& row) { projects[row.int64(0)] = row.text(1); });
    if (!read) return std::unexpected(read.error());
  }
  auto sessions = sessions_of(db, w);
  if (!sessions) return std::unexpected(sessions.error());

  std::string out(kHeader);
  for (const auto& [key, g] : groups) {
    const auto& [day, session] = key;
    auto p = projects.find(g.project_id);
    auto s = sessions->find(session);
    out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{}\r\n", day,
                       csv_field(p == projects.end() ? "" : p->second),
                       csv_field(s == sessions->end() ? "" : s->second.title), csv_field(session),
                       s == sessions->end() ? "" : s->second.provider, g.calls, g.input_uncached, g.cache_read,
                       g.cache_write_5m, g.cache_write_1h, g.output, money_text(g.cost), g.unpriced);
  }
  return out;
}

Result<std::string> usage_export_write(const std::string& data_folder, std::string_view text, int64_t now_ms,
                                       const date::time_zone* zone) {
  using namespace std::chrono;
  const std::string folder = data_folder + "/exports";
  if (auto r = private_dirs_create(folder); !r) return std::unexpected(r.error());
  const date::sys_seconds tp{seconds(now_ms / 1000)};
  std::string stamp;
  try {
    stamp = zone ? date::format("%Y%m%d-%H%M%S", date::floor<seconds>(zone->to_local(tp)))
                 : date::format("%Y%m%d-%H%M%S", tp);
  } catch (...) {
    stamp = date::format("%Y%m%d-%H%M%S", tp);
  }
  // The whole text goes into a private file first; the final name is then linked to it,
  // which fails rather than replaces when an export of the same second holds that name.
  const std::string temp = folder + "/.usage-" + stamp + "-" + std::to_string(::getpid()) + ".part";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write ", temp, ": ", std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail("cannot write ", temp, ": ", std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail("cannot write ", temp, ": ", std::strerror(errno));
  }
  for (int n = 1; n < 1000; ++n) {
    const std::string path =
        folder + "/usage-" + stamp + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".csv";
    if (::link(temp.c_str(), path.c_str()) == 0) {
      ::unlink(temp.c_str());
      return path;
    }
    if (errno != EEXIST) break;
  }
  const int e = errno;
  ::unlink(temp.c_str());
  return fail("cannot write the export in ", folder, ": ", std::strerror(e));
}

}  // namespace tv
