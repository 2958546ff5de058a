// Small reads of the projects table that many areas repeat: every project in brief, and
// the name under which a project is shown in notices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Db;

struct ProjectBrief {
  int64_t id = 0;
  std::string name;
  std::string path;
};

/// Every project as the database gives them.
Result<std::vector<ProjectBrief>> projects_list_brief(Db& db);
/// The project's name; else the host of its site; else empty. Another computer's project
/// is named by its site only. Never an error.
std::string project_label(Db& db, std::string_view computer, int64_t project_id);

}  // namespace tv
