// Project facts: small checked statements about a project that many areas read and the
// person can correct — its public site, its sitemap, that it has no site, and its e-mail
// addresses by purpose. The site kinds exclude each other: a site removes "no_site",
// "no_site" removes the site and sitemap, and a site that moves to another host loses its
// sitemap.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Db;

struct ProjectFact {
  std::string kind;
  std::string label;
  std::string value;
  std::string by;
  std::string via;
  int64_t at_ms = 0;
};

struct ProjectEmail {
  std::string address;
  std::string purpose;
  std::string from;  // "fact" or "mailbox"
};

/// The cleaned label and value of a fact.
struct FactChecked {
  std::string label;
  std::string value;
};

/// A public web address, normalised: the https scheme put in front of a bare name, a
/// domain host with a dot that is no test or private name, no user or password, the
/// fragment dropped. Nothing otherwise.
std::optional<std::string> fact_url_clean(std::string_view text);

/// Checks a fact; the refusal is the sentence for the person.
std::expected<FactChecked, std::string> project_fact_check(std::string_view kind, std::string_view label,
                                                           std::string_view value);

/// Checks and stores a fact stated by the person, keeping the site facts consistent.
/// The error is a refusal sentence or the database's words.
std::expected<ProjectFact, std::string> project_fact_put(Db& db, std::string_view computer, int64_t project_id,
                                                         std::string_view kind, std::string_view label,
                                                         std::string_view value, std::string_view via, int64_t at_ms);
/// Writes an already checked fact (one transaction with the site kinds' removals).
Result<void> project_fact_upsert(Db& db, std::string_view computer, int64_t project_id, const ProjectFact& fact);
/// Deletes one fact (a site takes its sitemap with it); whether a row was deleted.
Result<bool> project_fact_delete(Db& db, std::string_view computer, int64_t project_id, std::string_view kind,
                                 std::string_view label);
/// One fact; nothing when absent or unreadable.
std::optional<ProjectFact> project_fact_get(Db& db, std::string_view computer, int64_t project_id,
                                            std::string_view kind, std::string_view label);
/// The project's site address (its "site" fact with an empty label); none when it has none.
std::optional<std::string> project_site_url(Db& db, std::string_view computer, int64_t project_id);
std::optional<std::string> project_sitemap_url(Db& db, std::string_view computer, int64_t project_id);
/// Every fact in display order: site, sitemap, no_site, email, others; by label within a kind.
std::vector<ProjectFact> project_facts_read(Db& db, std::string_view computer, int64_t project_id);
/// The e-mail facts, then the project's mailboxes not already listed.
std::vector<ProjectEmail> project_email_addresses(Db& db, std::string_view computer, int64_t project_id);
/// The view the page shows: computer, project_id, site, domain, sitemap, no_site, emails,
/// email_for, facts.
Json project_facts_view(Db& db, std::string_view computer, int64_t project_id);
Json project_fact_to_json(const ProjectFact& fact);
Json project_facts_to_json(const std::vector<ProjectFact>& facts);

/// The project of a folder of this computer; none when no project has it.
std::optional<int64_t> project_id_by_path(Db& db, const std::string& folder);
/// Stores the origin of a web address as the site fact of the folder's project when it has
/// none yet; whether it was stored.
bool project_site_fact_fill(Db& db, const std::string& folder, std::string_view address, std::string_view via,
                            int64_t at_ms);

}  // namespace tv
