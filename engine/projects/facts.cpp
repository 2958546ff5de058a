#include "engine/projects/facts.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/base/url_host.h"
#include "engine/base/utf8.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr size_t kFactLabelChars = 40;
constexpr size_t kFactViaChars = 40;

int fact_kind_rank(std::string_view kind) {
  if (kind == "site") return 0;
  if (kind == "sitemap") return 1;
  if (kind == "no_site") return 2;
  if (kind == "email") return 3;
  return 4;
}

// The first `n` characters (code points) of a UTF-8 text.
std::string fact_chars_cut(std::string_view text, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < text.size() && count < n) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    i += std::min(len, text.size() - i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Lower-cased, trimmed, without control characters (below 32, and 127 to 159), 40 characters.
std::string fact_label_clean(std::string_view label) {
  const std::string lowered = ascii_lower(text_trim(label));
  std::string kept;
  for (size_t i = 0; i < lowered.size(); ++i) {
    const auto b = static_cast<uint8_t>(lowered[i]);
    if (b < 32 || b == 127) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < lowered.size()) {
      const auto next = static_cast<uint8_t>(lowered[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    kept.push_back(lowered[i]);
  }
  return fact_chars_cut(kept, kFactLabelChars);
}

bool fact_email_ok(const std::string& value) {
  if (value.size() >= 255) return false;
  for (char c : value)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  const size_t at = value.find('@');
  if (at == std::string::npos || at == 0) return false;
  const std::string_view domain = std::string_view(value).substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.' &&
         domain.find('@') == std::string_view::npos;
}

std::string fact_public_address_sentence() { return "a public address of the web is needed, like example.com"; }

std::optional<std::string> fact_host_of(const std::string& value) {
  auto url = web_url_parse(value);
  if (!url || url->host.empty()) return std::nullopt;
  return url->host;
}

ProjectFact fact_row(const Stmt& st) {
  return ProjectFact{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.int64(5)};
}

}  // namespace

std::optional<std::string> fact_url_clean(std::string_view text) {
  const std::string trimmed(text_trim(text));
  if (trimmed.empty()) return std::nullopt;
  const std::string lowered = ascii_lower(trimmed);
  std::string address = trimmed;
  if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) {
    if (trimmed.find("://") != std::string::npos) return std::nullopt;
    address = "https://" + trimmed;
  }
  auto url = web_url_parse(address);
  if (!url || url->has_credentials || url->host_is_ip || url->host.empty()) return std::nullopt;
  const std::string& host = url->host;
  if (host.find('.') == std::string::npos) return std::nullopt;
  for (const std::string_view closed : {".local", ".internal", ".localhost", ".test"})
    if (host.ends_with(closed)) return std::nullopt;
  return url->href();
}

std::expected<FactChecked, std::string> project_fact_check(std::string_view kind, std::string_view label,
                                                           std::string_view value) {
  FactChecked out;
  out.value = std::string(text_trim(value));
  out.label = fact_label_clean(label);
  if (kind == "site" || kind == "sitemap") {
    auto clean = fact_url_clean(out.value);
    if (!clean) return std::unexpected(fact_public_address_sentence());
    out.value = *clean;
    out.label.clear();
  } else if (kind == "no_site") {
    out.value = "1";
    out.label.clear();
  } else if (kind == "email") {
    out.value = ascii_lower(out.value);
    if (!fact_email_ok(out.value)) return std::unexpected(std::string("this is no email address"));
    if (out.label.empty()) out.label = "info";
  } else {
    return std::unexpected("no fact of a project is called `" + std::string(kind) + "`");
  }
  return out;
}

Result<void> project_fact_upsert(Db& db, std::string_view computer, int64_t project_id, const ProjectFact& fact) {
  auto conn = db.lock();
  if (auto b = conn->exec("BEGIN IMMEDIATE"); !b) return b;
  auto work = [&]() -> Result<void> {
    if (auto r = conn->run("INSERT INTO project_facts(computer, project_id, kind, label, value, by, via, at_ms) "
                           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) "
                           "ON CONFLICT(computer, project_id, kind, label) DO UPDATE SET value=excluded.value, "
                           "by=excluded.by, via=excluded.via, at_ms=excluded.at_ms",
                           computer, project_id, fact.kind, fact.label, fact.value, fact.by, fact.via, fact.at_ms);
        !r)
      return std::unexpected(r.error());
    if (fact.kind == "no_site") {
      if (auto r = conn->run("DELETE FROM project_facts WHERE computer=?1 AND project_id=?2 AND kind IN (?3, ?4)",
                             computer, project_id, "site", "sitemap");
          !r)
        return std::unexpected(r.error());
    } else if (fact.kind == "site") {
      if (auto r = conn->run("DELETE FROM project_facts WHERE computer=?1 AND project_id=?2 AND kind=?3", computer,
                             project_id, "no_site");
          !r)
        return std::unexpected(r.error());
    }
    return {};
  };
  auto done = work();
  if (!done) {
    (void)conn->exec("ROLLBACK");
    return done;
  }
  return conn->exec("COMMIT");
}

std::expected<ProjectFact, std::string> project_fact_put(Db& db, std::string_view computer, int64_t project_id,
                                                         std::string_view kind, std::string_view label,
                                                         std::string_view value, std::string_view via, int64_t at_ms) {
  auto checked = project_fact_check(kind, label, value);
  if (!checked) return std::unexpected(checked.error());
  bool site_moved = false;
  if (kind == "site") {
    if (auto old = project_fact_get(db, computer, project_id, "site", checked->label)) {
      const auto before = fact_host_of(old->value);
      const auto after = fact_host_of(checked->value);
      site_moved = before.has_value() != after.has_value() || (before && after && *before != *after);
    }
  }
  ProjectFact fact{std::string(kind), checked->label, checked->value, "person",
                   fact_chars_cut(via, kFactViaChars), at_ms};
  if (auto r = project_fact_upsert(db, computer, project_id, fact); !r) return std::unexpected(r.error().display());
  if (site_moved) (void)project_fact_delete(db, computer, project_id, "sitemap", "");
  return fact;
}

Result<bool> project_fact_delete(Db& db, std::string_view computer, int64_t project_id, std::string_view kind,
                                 std::string_view label) {
  auto conn = db.lock();
  auto deleted = conn->run("DELETE FROM project_facts WHERE computer=?1 AND project_id=?2 AND kind=?3 AND label=?4",
                           computer, project_id, kind, label);
  if (!deleted) return std::unexpected(deleted.error());
  if (kind == "site") {
    if (auto r = conn->run("DELETE FROM project_facts WHERE computer=?1 AND project_id=?2 AND kind=?3", computer,
                           project_id, "sitemap");
        !r)
      return std::unexpected(r.error());
  }
  return *deleted > 0;
}

std::optional<ProjectFact> project_fact_get(Db& db, std::string_view computer, int64_t project_id,
                                            std::string_view kind, std::string_view label) {
  auto fact = db.lock()->one("SELECT kind, label, value, by, via, at_ms FROM project_facts "
                             "WHERE computer=?1 AND project_id=?2 AND kind=?3 AND label=?4",
                             fact_row, computer, project_id, kind, label);
  return fact ? std::move(*fact) : std::nullopt;
}

std::optional<std::string> project_site_url(Db& db, std::string_view computer, int64_t project_id) {
  auto fact = project_fact_get(db, computer, project_id, "site", "");
  if (!fact) return std::nullopt;
  return fact->value;
}

std::optional<std::string> project_sitemap_url(Db& db, std::string_view computer, int64_t project_id) {
  auto fact = project_fact_get(db, computer, project_id, "sitemap", "");
  if (!fact) return std::nullopt;
  return fact->value;
}

std::vector<ProjectFact> project_facts_read(Db& db, std::string_view computer, int64_t project_id) {
  std::vector<ProjectFact> out;
  {
    auto read = db.lock()->rows("SELECT kind, label, value, by, via, at_ms FROM project_facts "
                                "WHERE computer=?1 AND project_id=?2 ORDER BY label",
                                fact_row, computer, project_id);
    if (!read) return {};
    out = std::move(*read);
  }
  std::stable_sort(out.begin(), out.end(), [](const ProjectFact& a, const ProjectFact& b) {
    return fact_kind_rank(a.kind) < fact_kind_rank(b.kind);
  });
  return out;
}

std::vector<ProjectEmail> project_email_addresses(Db& db, std::string_view computer, int64_t project_id) {
  std::vector<ProjectEmail> out;
  for (const auto& fact : project_facts_read(db, computer, project_id))
    if (fact.kind == "email") out.push_back({fact.value, fact.label, "fact"});
  // No mail area here yet, or a failing read: the facts and the mailboxes read before it.
  (void)db.lock()->each(
      "SELECT address, role FROM mailboxes WHERE computer=?1 AND project_id=?2 ORDER BY id",
      [&](const Stmt& row) {
        const std::string address = ascii_lower(row.text(0));
        const bool listed =
            std::any_of(out.begin(), out.end(), [&](const ProjectEmail& e) { return e.address == address; });
        if (!listed) out.push_back({address, row.text(1), "mailbox"});
      },
      computer, project_id);
  return out;
}

Json project_fact_to_json(const ProjectFact& fact) {
  Json out = Json::object();
  out["kind"] = fact.kind;
  out["label"] = fact.label;
  out["value"] = fact.value;
  out["by"] = fact.by;
  out["via"] = fact.via;
  out["at_ms"] = fact.at_ms;
  return out;
}

Json project_facts_to_json(const std::vector<ProjectFact>& facts) {
  Json out = Json::array();
  for (const auto& fact : facts) out.push_back(project_fact_to_json(fact));
  return out;
}

Json project_facts_view(Db& db, std::string_view computer, int64_t project_id) {
  const auto facts = project_facts_read(db, computer, project_id);
  auto first = [&facts](std::string_view kind) -> const ProjectFact* {
    for (const auto& fact : facts)
      if (fact.kind == kind) return &fact;
    return nullptr;
  };
  const ProjectFact* site = first("site");
  const ProjectFact* sitemap = first("sitemap");
  const ProjectFact* no_site = first("no_site");
  Json out = Json::object();
  out["computer"] = std::string(computer);
  out["project_id"] = project_id;
  out["site"] = site ? project_fact_to_json(*site) : Json(nullptr);
  std::optional<std::string> domain = site ? url_host(site->value) : std::nullopt;
  out["domain"] = domain ? Json(*domain) : Json(nullptr);
  out["sitemap"] = sitemap ? project_fact_to_json(*sitemap) : Json(nullptr);
  out["no_site"] = no_site ? project_fact_to_json(*no_site) : Json(nullptr);
  Json emails = Json::array();
  for (const auto& e : project_email_addresses(db, computer, project_id))
    emails.push_back(Json{{"address", e.address}, {"purpose", e.purpose}, {"from", e.from}});
  out["emails"] = std::move(emails);
  out["email_for"] = Json::array({"support", "info", "sales", "owner"});
  out["facts"] = project_facts_to_json(facts);
  return out;
}

std::optional<int64_t> project_id_by_path(Db& db, const std::string& folder) {
  auto id = db.lock()->one("SELECT id FROM projects WHERE path_key=?1", first_int64, project_path_key(folder));
  return id ? *id : std::nullopt;
}

bool project_site_fact_fill(Db& db, const std::string& folder, std::string_view address, std::string_view via,
                            int64_t at_ms) {
  const auto project = project_id_by_path(db, folder);
  if (!project || text_trim(address).empty()) return false;
  if (project_fact_get(db, "", *project, "site", "")) return false;  // a known site is never overwritten
  const auto clean = fact_url_clean(address);
  if (!clean) return false;
  const auto url = web_url_parse(*clean);
  if (!url || url->host.empty()) return false;
  const std::string origin = url->scheme + "://" + url->host + "/";
  return project_fact_put(db, "", *project, "site", "", origin, via, at_ms).has_value();
}

}  // namespace tv
