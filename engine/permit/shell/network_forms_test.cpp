#include "engine/permit/shell/network_forms.h"

#include <gtest/gtest.h>

#include "engine/permit/shell/test_words.h"

namespace tv {
namespace {

using test::words;

TEST(NetworkForms, Uploads) {
  EXPECT_FALSE(shell_words_upload_option(words({"-d", "name=x", "https://h"})));
  EXPECT_TRUE(shell_words_upload_option(words({"-d", "@data.json", "https://h"})));
  EXPECT_TRUE(shell_words_upload_option(words({"-T", "file", "https://h"})));
  EXPECT_FALSE(shell_words_upload_option(words({"--post-file=x", "https://h"})));
  EXPECT_FALSE(shell_words_upload_option(words({"https://h", "-T"})));  // the last word has no value
  EXPECT_FALSE(shell_words_upload_option(words({"-t", "x"})));          // compared as written
  EXPECT_TRUE(shell_words_any_remote_host(words({"a.txt", "bob@host:/srv"})));
  EXPECT_TRUE(shell_words_any_remote_host(words({"host::module"})));
  EXPECT_FALSE(shell_words_any_remote_host(words({"./dir"})));
}

TEST(NetworkForms, LocalAddresses) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {{"http://localhost:3000/api/x", true},
               {"https://127.0.0.1/x", true},
               {"http://[::1]:8080/", true},
               {"http://0.0.0.0", true},
               {"http://localhost.example.com/", false},
               {"https://example.com/?next=http://localhost/", false},
               {"bob@localhost:/x", false}};
  for (const auto& c : cases) {
    const std::vector<std::string> urls = {c.url};
    EXPECT_EQ(urls_all_local(urls), c.local) << c.url;
  }
  EXPECT_TRUE(urls_all_local({}));

  ShellProject project;
  project.project_folder = "/p";
  const ShellCheck check = shell_check_new(project, ShellDialect::bash);
  const std::vector<ShellWord> args = words({"-F", "f=@a", "HTTPS://Example.com/x", "bob@host:/x"});
  EXPECT_EQ(shell_words_urls(args, check, true), std::vector<std::string>{"https://example.com/x"});
  EXPECT_EQ(shell_words_urls(args, check, false).size(), 2u);
  const std::vector<ShellWord> daemon = words({"-a", "dist/", "backup::app"});
  EXPECT_EQ(shell_words_urls(daemon, check, false), std::vector<std::string>{"backup::app"});
  EXPECT_FALSE(urls_all_local(shell_words_urls(daemon, check, false)));
}

TEST(NetworkForms, ContainersAndForms) {
  EXPECT_EQ(text_host_colon("C:/data:/app"), 7u);
  EXPECT_EQ(text_host_colon("C:/data"), std::nullopt);
  EXPECT_EQ(text_host_colon("/:/host"), 1u);
  EXPECT_EQ(mount_spec_source("type=bind,src=/srv/x,target=/x"), "/srv/x");
  EXPECT_EQ(mount_spec_source("type=bind,source=/a,target=/x"), "/a");
  EXPECT_EQ(mount_spec_source("type=volume,target=/x"), std::nullopt);
  EXPECT_EQ(container_host_folder("--volume=/srv:/data"), "/srv");
  EXPECT_EQ(container_host_folder("--mount=type=bind,src=C:/x,dst=/y"), "C:/x");
  EXPECT_EQ(text_find_eq_at("file=@data.bin"), 4u);
  const std::vector<std::string> run = {"compose", "run"};
  EXPECT_TRUE(container_subcommand_runs(run));
  const std::vector<std::string> ps = {"ps", "-v"};
  EXPECT_FALSE(container_subcommand_runs(ps));
}

}  // namespace
}  // namespace tv
