#include "engine/projects/lookups.h"

#include "engine/base/url_host.h"
#include "engine/projects/facts.h"
#include "engine/store/db.h"

namespace tv {

Result<std::vector<ProjectBrief>> projects_list_brief(Db& db) {
  return db.lock()->rows("SELECT id, name, path FROM projects",
                         [](const Stmt& row) { return ProjectBrief{row.int64(0), row.text(1), row.text(2)}; });
}

std::string project_label(Db& db, std::string_view computer, int64_t project_id) {
  if (computer.empty()) {
    auto name = db.lock()->one("SELECT name FROM projects WHERE id=?1", first_text, project_id);
    if (name && *name && !(*name)->empty()) return std::move(**name);
  }
  if (auto site = project_site_url(db, computer, project_id)) {
    if (auto host = url_host(*site)) return *host;
  }
  return {};
}

}  // namespace tv
