#include "engine/projects/facts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "engine/projects/lookups.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class ProjectFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(id, path, path_key, name, created_at) VALUES"
                       "(1, '/srv/shop', ?1, 'Shop', 'x'), (2, '/srv/blank', ?2, '', 'x')",
                       project_path_key("/srv/shop"), project_path_key("/srv/blank")));
  }
  std::vector<std::string> kinds(int64_t project) {
    std::vector<std::string> out;
    for (const auto& f : project_facts_read(*db_, "", project)) out.push_back(f.kind + ":" + f.label + "=" + f.value);
    return out;
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

TEST(FactUrlClean, AddressesAreNormalisedOrRefused) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"example.com", "https://example.com/"},
      {"  HTTP://Shop.Example.COM/Docs/a?x=1#top ", "http://shop.example.com/Docs/a?x=1"},
      {"https://example.com:443/a/../b/./c", "https://example.com/b/c"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://example.com/a b?q=a b'", "https://example.com/a%20b?q=a%20b%27"},
      {"https://bücher.example/x", "https://xn--bcher-kva.example/x"},
      {"https://example.com\\a\\b", "https://example.com/a/b"},
      {"localhost", nullptr},
      {"http://localhost:3000", nullptr},
      {"shop.local", nullptr},
      {"api.internal", nullptr},
      {"dev.localhost", nullptr},
      {"site.test", nullptr},
      {"192.168.1.10", nullptr},
      {"http://[::1]/", nullptr},
      {"ftp://example.com", nullptr},
      {"https://user@example.com", nullptr},
      {"https://user:pw@example.com", nullptr},
      {"", nullptr},
      {"https://exa mple.com", nullptr},
  };
  for (const auto& c : cases) {
    auto got = fact_url_clean(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in << " gave " << got.value_or("");
    }
  }
}

// The addresses kept agree with the URL Standard's reference behaviour as Node implements it.
TEST(FactUrlClean, AgreesWithNodesUrl) {
  const std::vector<std::string> inputs = {
      "https://Example.com/A/%7e/b?c=d e#f", "http://example.com:80/", "https://example.com/%2e%2E/x",
      "https://example.com/a/%2e/b/", "https://example.com/\"<>`{}", "https://example.com/?\"'<>",
      "https://example.com/é?é", "https://EXAMPLE.com./x", "https://example.com//a//b", "https://example.com/a/..",
  };
  std::string script = "const xs = JSON.parse(process.argv[1]); for (const x of xs) { const u = new URL(x); "
                       "u.hash = ''; console.log(u.href); }";
  Json list = Json::array();
  for (const auto& i : inputs) list.push_back(i);
  const std::string command = "node -e \"$TV_SCRIPT\" \"$TV_INPUTS\"";
  setenv("TV_SCRIPT", script.c_str(), 1);
  setenv("TV_INPUTS", list.dump().c_str(), 1);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << "node is needed for this test";
  size_t start = 0;
  for (const auto& input : inputs) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string expected = out.substr(start, end - start);
    start = end + 1;
    auto got = fact_url_clean(input);
    ASSERT_TRUE(got) << input;
    EXPECT_EQ(*got, expected) << input;
  }
}

TEST(FactCheck, KindsLabelsAndValues) {
  EXPECT_EQ(project_fact_check("email", "", "  Support@Shop.Example ")->value, "support@shop.example");
  EXPECT_EQ(project_fact_check("email", "", "a@b.co")->label, "info");
  for (const char* bad : {"a@b", "a@.b.co", "@b.co", "a b@c.co", "a@b.co.", "a@b@c.co"})
    EXPECT_EQ(project_fact_check("email", "", bad).error(), "this is no email address") << bad;
  EXPECT_EQ(project_fact_check("phone", "", "1").error(), "no fact of a project is called `phone`");
  EXPECT_EQ(project_fact_check("site", "x", "localhost").error(),
            "a public address of the web is needed, like example.com");
  const auto no_site = project_fact_check("no_site", "any", "whatever");
  EXPECT_EQ(no_site->value, "1");
  EXPECT_EQ(no_site->label, "");
  // 60 characters with a tab inside: the first 40 characters of the rest, lower-cased.
  const std::string label = std::string(20, 'A') + "\t" + std::string(39, 'b');
  EXPECT_EQ(project_fact_check("email", label, "a@b.co")->label, std::string(20, 'a') + std::string(20, 'b'));
  EXPECT_EQ(project_fact_check("email", "Sales\xC2\x85", "a@b.co")->label, "sales");
}

TEST_F(ProjectFacts, SiteKindsExcludeEachOther) {
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "site", "", "shop.example.com", "person", 10));
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "sitemap", "", "shop.example.com/sitemap.xml", "", 11));
  // Only the path changes: the sitemap stays.
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "site", "", "https://shop.example.com/en", "", 12));
  EXPECT_EQ(kinds(1), (std::vector<std::string>{"site:=https://shop.example.com/en",
                                                "sitemap:=https://shop.example.com/sitemap.xml"}));
  // Another host: the sitemap goes.
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "site", "", "https://other.example.org", "", 13));
  EXPECT_EQ(kinds(1), (std::vector<std::string>{"site:=https://other.example.org/"}));
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "sitemap", "", "other.example.org/s.xml", "", 14));
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "no_site", "", "", "", 15));
  EXPECT_EQ(kinds(1), (std::vector<std::string>{"no_site:=1"}));
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "site", "", "shop.example.com", "", 16));
  EXPECT_EQ(kinds(1), (std::vector<std::string>{"site:=https://shop.example.com/"}));
  // Deleting the site takes a sitemap with it.
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "sitemap", "", "shop.example.com/s.xml", "", 17));
  EXPECT_TRUE(*project_fact_delete(*db_, "", 1, "site", ""));
  EXPECT_TRUE(kinds(1).empty());
  EXPECT_FALSE(*project_fact_delete(*db_, "", 1, "site", ""));
  // A refused fact stores nothing.
  EXPECT_FALSE(project_fact_put(*db_, "", 1, "site", "", "http://10.0.0.1", "", 18));
  EXPECT_TRUE(kinds(1).empty());
}

TEST_F(ProjectFacts, ViewListsFactsAndMailboxesOnce) {
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "email", "support", "Help@Shop.Example", "", 1));
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "email", "", "hi@shop.example", "", 2));
  ASSERT_TRUE(project_fact_put(*db_, "", 1, "site", "", "https://www.shop.example/", std::string(50, 'v'), 3));
  {
    // The mail area's mailboxes: a fixture table standing in for it.
    auto c = db_->lock();
    ASSERT_TRUE(c->exec("CREATE TABLE IF NOT EXISTS mailboxes(id INTEGER PRIMARY KEY, computer TEXT, project_id "
                        "INTEGER, address TEXT, role TEXT)"));
    ASSERT_TRUE(c->exec("INSERT INTO mailboxes(computer, project_id, address, role) VALUES"
                        "('', 1, 'HELP@shop.example', 'support'), ('', 1, 'sales@shop.example', 'sales')"));
  }
  const Json view = project_facts_view(*db_, "", 1);
  EXPECT_EQ(view["domain"], "shop.example");
  EXPECT_EQ(view["site"]["via"].get<std::string>().size(), 40u);
  EXPECT_EQ(view["site"]["by"], "person");
  EXPECT_TRUE(view["sitemap"].is_null());
  EXPECT_EQ(view["emails"].dump(),
            R"([{"address":"hi@shop.example","purpose":"info","from":"fact"},)"
            R"({"address":"help@shop.example","purpose":"support","from":"fact"},)"
            R"({"address":"sales@shop.example","purpose":"sales","from":"mailbox"}])");
  EXPECT_EQ(view["email_for"].dump(), R"(["support","info","sales","owner"])");
  EXPECT_EQ(view["facts"][0]["kind"], "site");
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"computer", "project_id", "site", "domain", "sitemap", "no_site", "emails",
                                            "email_for", "facts"}));
}

TEST_F(ProjectFacts, SiteFillStoresTheOriginOnce) {
  EXPECT_FALSE(project_site_fact_fill(*db_, "/srv/none", "https://a.example.com", "keywords", 1));
  EXPECT_FALSE(project_site_fact_fill(*db_, "/srv/shop", "   ", "keywords", 1));
  EXPECT_TRUE(project_site_fact_fill(*db_, "/srv/shop/", "https://blog.shop.example:8080/p/q?x=1", "keywords", 1));
  EXPECT_EQ(project_site_url(*db_, "", 1), "https://blog.shop.example/");
  EXPECT_FALSE(project_site_fact_fill(*db_, "/srv/shop", "https://elsewhere.example", "keywords", 2));
  EXPECT_EQ(project_site_url(*db_, "", 1), "https://blog.shop.example/");
}

TEST_F(ProjectFacts, LookupsNameProjects) {
  auto all = projects_list_brief(*db_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(project_label(*db_, "", 1), "Shop");
  EXPECT_EQ(project_label(*db_, "", 2), "");
  ASSERT_TRUE(project_fact_put(*db_, "", 2, "site", "", "www.blank.example", "", 1));
  EXPECT_EQ(project_label(*db_, "", 2), "blank.example");
  // Another computer's project is never read from this computer's projects.
  EXPECT_EQ(project_label(*db_, "far", 1), "");
  EXPECT_EQ(project_id_by_path(*db_, "/srv/shop/"), 1);
}

}  // namespace
}  // namespace tv
