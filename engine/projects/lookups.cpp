#include "engine/projects/lookups.h"

#include "engine/base/url_host.h"
#include "engine/projects/facts.h"
#include "engine/store/db.h"

namespace tv {

Result<std::vector<ProjectBrief>> projects_list_brief(Db& db) {
  auto conn = db.lock();
  auto st = conn->query("SELECT id, name, path FROM projects");
  if (!st) return std::unexpected(st.error());
  std::vector<ProjectBrief> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({st->int64(0), st->text(1), st->text(2)});
  }
  return out;
}

std::string project_label(Db& db, std::string_view computer, int64_t project_id) {
  if (computer.empty()) {
    auto conn = db.lock();
    if (auto st = conn->query("SELECT name FROM projects WHERE id=?1", project_id); st) {
      if (auto row = st->step(); row && *row && !st->text(0).empty()) return st->text(0);
    }
  }
  if (auto site = project_site_url(db, computer, project_id)) {
    if (auto host = url_host(*site)) return *host;
  }
  return {};
}

}  // namespace tv
