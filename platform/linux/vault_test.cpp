#include "platform/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/base/random.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv::platform {
namespace {

/// Sets or clears an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string value_of(Vault& v, const std::string& target) {
  auto r = v.read(target);
  EXPECT_TRUE(r) << r.error().display();
  if (!r || !*r) return "<absent>";
  return **r;
}

int mode_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- The encrypted file ----

class FileVault : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::unique_ptr<Vault> vault = vault_open_file(dir.path());
};

TEST_F(FileVault, KeepsReplacesAndRemovesByTarget) {
  EXPECT_EQ(value_of(*vault, "Tollivane/a"), "<absent>");
  ASSERT_TRUE(vault->keep("Tollivane/a", "one"));
  ASSERT_TRUE(vault->keep("Tollivane/b", "bee"));
  EXPECT_EQ(value_of(*vault, "Tollivane/a"), "one");
  ASSERT_TRUE(vault->keep("Tollivane/a", "two"));
  EXPECT_EQ(value_of(*vault, "Tollivane/a"), "two");
  ASSERT_TRUE(vault->remove("Tollivane/a"));
  EXPECT_EQ(value_of(*vault, "Tollivane/a"), "<absent>");
  EXPECT_EQ(value_of(*vault, "Tollivane/b"), "bee");
  EXPECT_TRUE(vault->remove("Tollivane/a"));
  // A second vault on the same folder (another process, later) sees the same.
  EXPECT_EQ(value_of(*vault_open_file(dir.path()), "Tollivane/b"), "bee");
}

TEST_F(FileVault, EmptySecretAndBinaryBytesComeBackAsKept) {
  ASSERT_TRUE(vault->keep("Tollivane/empty", ""));
  std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(vault->keep("Tollivane/bytes", bytes));
  auto empty = vault->read("Tollivane/empty");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
  EXPECT_EQ(value_of(*vault, "Tollivane/bytes"), bytes);
}

TEST_F(FileVault, NothingOnDiskShowsTheSecret) {
  const std::string secret = "correct-horse-battery-staple";
  ASSERT_TRUE(vault->keep("Tollivane/mail/1", secret));
  ASSERT_TRUE(vault->keep("Tollivane/mail/2", secret + "-2"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"vault.bin", "vault.key", "vault.lock"}));
  for (auto& name : names_in(dir.path())) {
    std::string bytes = test::read_file(dir.file(name));
    EXPECT_EQ(bytes.find(secret), std::string::npos) << name;
    EXPECT_EQ(bytes.find("correct-horse"), std::string::npos) << name;
    EXPECT_EQ(mode_of(dir.file(name)), 0600) << name;
  }
  EXPECT_EQ(fs::file_size(dir.file("vault.key")), 32u);
}

TEST_F(FileVault, EveryWriteTakesAFreshNonce) {
  ASSERT_TRUE(vault->keep("Tollivane/a", "same"));
  std::string first = test::read_file(dir.file("vault.bin"));
  ASSERT_TRUE(vault->keep("Tollivane/a", "same"));
  std::string second = test::read_file(dir.file("vault.bin"));
  ASSERT_EQ(first.size(), second.size());
  // Tag (8 bytes), then the 24-byte nonce.
  EXPECT_NE(first.substr(8, 24), second.substr(8, 24));
}

TEST_F(FileVault, NoFilesUntilTheFirstWrite) {
  EXPECT_EQ(value_of(*vault, "Tollivane/a"), "<absent>");
  EXPECT_TRUE(vault->remove("Tollivane/a"));
  EXPECT_TRUE(names_in(dir.path()).empty());
  // A data folder that does not exist yet is made by the first write.
  auto nested = vault_open_file(dir.file("x/y"));
  EXPECT_EQ(value_of(*nested, "Tollivane/a"), "<absent>");
  ASSERT_TRUE(nested->keep("Tollivane/a", "s"));
  EXPECT_EQ(value_of(*nested, "Tollivane/a"), "s");
}

// A damaged vault file is reported, and no write replaces it with a vault that lost the
// secrets it held.
TEST_F(FileVault, DamagedFileRefusesReadsAndWrites) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  };
  const Case cases[] = {
      {"last byte flipped",
       [](std::string s) {
         s.back() = static_cast<char>(s.back() ^ 1);
         return s;
       }},
      {"cut short", [](std::string s) { return s.substr(0, 20); }},
      {"empty", [](std::string) { return std::string(); }},
      {"tag changed",
       [](std::string s) {
         s[0] = 'X';
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    auto v = vault_open_file(d.path());
    ASSERT_TRUE(v->keep("Tollivane/a", "one"));
    std::string damaged = c.damage(test::read_file(d.file("vault.bin")));
    test::write_file(d.file("vault.bin"), damaged);
    auto r = v->read("Tollivane/a");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("vault file"), std::string::npos) << r.error().display();
    EXPECT_FALSE(v->keep("Tollivane/b", "two"));
    EXPECT_FALSE(v->remove("Tollivane/a"));
    EXPECT_EQ(test::read_file(d.file("vault.bin")), damaged);
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"vault.bin", "vault.key", "vault.lock"}));
  }
}

TEST_F(FileVault, LostKeyIsAnErrorAndNoNewKeyIsMade) {
  ASSERT_TRUE(vault->keep("Tollivane/a", "one"));
  std::string sealed = test::read_file(dir.file("vault.bin"));
  fs::remove(dir.file("vault.key"));
  auto r = vault->read("Tollivane/a");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("vault key"), std::string::npos) << r.error().display();
  EXPECT_FALSE(vault->keep("Tollivane/b", "two"));
  EXPECT_FALSE(fs::exists(dir.file("vault.key")));
  EXPECT_EQ(test::read_file(dir.file("vault.bin")), sealed);
}

TEST_F(FileVault, ALinkInPlaceOfTheKeyIsNotFollowed) {
  // Someone plants a key of their own behind a link before the first write.
  test::write_file(dir.file("planted"), std::string(32, 'k'));
  fs::create_symlink(dir.file("planted"), dir.file("vault.key"));
  EXPECT_FALSE(vault->keep("Tollivane/a", "one"));
  EXPECT_FALSE(fs::exists(dir.file("vault.bin")));
}

TEST_F(FileVault, ThreadsWithVaultsOfTheirOwnLoseNoWrite) {
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto mine = vault_open_file(dir.path());
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(mine->keep(fmt::format("Tollivane/t{}/{}", t, i), fmt::format("s{}-{}", t, i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(value_of(*vault, fmt::format("Tollivane/t{}/{}", t, i)), fmt::format("s{}-{}", t, i));
  }
}

TEST_F(FileVault, ProcessesSharingTheFolderLoseNoWrite) {
  constexpr int kProcs = 4, kEach = 15;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto mine = vault_open_file(dir.path());
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        ok = mine->keep("Tollivane/p" + std::to_string(p) + "/" + std::to_string(i), "s" + std::to_string(i))
                 .has_value() &&
             ok;
      }
      _exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(value_of(*vault, "Tollivane/p" + std::to_string(p) + "/" + std::to_string(i)),
                "s" + std::to_string(i));
    }
  }
  // No temporary file is left behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"vault.bin", "vault.key", "vault.lock"}));
}

TEST(FileVaultWithoutFolder, EveryOperationFails) {
  auto v = vault_open_file("");
  EXPECT_FALSE(v->present());
  EXPECT_FALSE(v->keep("Tollivane/a", "s"));
  EXPECT_FALSE(v->read("Tollivane/a"));
  EXPECT_FALSE(v->remove("Tollivane/a"));
}

// ---- The Secret Service, on a private bus with a keyring of its own ----

class SecretServiceVault : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = test::private_keyring();
    if (!bus) GTEST_SKIP() << "no private keyring for the Secret Service tests: " << bus.error();
    vault = vault_open_secret_service();
    ASSERT_TRUE(vault) << "the keyring on the private bus did not answer";
  }
  // The keyring lives as long as the process: names unique to each test keep tests apart.
  std::string target(const std::string& name) { return "Tollivane/" + name + "/" + prefix_; }

  std::unique_ptr<Vault> vault;

 private:
  std::string prefix_ = random_hex(6);
};

TEST_F(SecretServiceVault, KeepsReplacesAndRemovesByTarget) {
  EXPECT_TRUE(vault->present());
  std::string a = target("a"), b = target("b");
  EXPECT_EQ(value_of(*vault, a), "<absent>");
  ASSERT_TRUE(vault->keep(a, "one"));
  ASSERT_TRUE(vault->keep(b, "bee"));
  EXPECT_EQ(value_of(*vault, a), "one");
  ASSERT_TRUE(vault->keep(a, "two"));
  EXPECT_EQ(value_of(*vault, a), "two");
  // Replaced, not added: the keyring holds one item for the target, under our label.
  auto listed = test::run_program({"secret-tool", "search", "--all", "target", a}, "");
  if (listed.exit_code == 0) {
    size_t items = 0;
    for (size_t at = 0; (at = listed.out.find("\nlabel = ", at)) != std::string::npos; ++at) ++items;
    EXPECT_EQ(items, 1u) << listed.out;
    EXPECT_NE(listed.out.find("label = Tollivane: " + a + "\n"), std::string::npos) << listed.out;
  }
  ASSERT_TRUE(vault->remove(a));
  EXPECT_EQ(value_of(*vault, a), "<absent>");
  EXPECT_EQ(value_of(*vault, b), "bee");
  EXPECT_TRUE(vault->remove(a));
  EXPECT_TRUE(vault->remove(target("never")));
}

TEST_F(SecretServiceVault, EmptySecretAndBinaryBytesComeBackAsKept) {
  ASSERT_TRUE(vault->keep(target("empty"), ""));
  auto empty = vault->read(target("empty"));
  ASSERT_TRUE(empty) << empty.error().display();
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");
  std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(vault->keep(target("bytes"), bytes));
  EXPECT_EQ(value_of(*vault, target("bytes")), bytes);
}

TEST_F(SecretServiceVault, ItemsOfOtherProgramsAreNeitherReadNorRemoved) {
  if (test::find_program("secret-tool").empty())
    GTEST_SKIP() << "secret-tool is not installed (package libsecret-tools)";
  std::string t = target("shared");
  // secret-tool stores with the generic schema: same attribute, another schema name.
  auto stored = test::run_program({"secret-tool", "store", "--label", "x", "target", t}, "theirs");
  ASSERT_EQ(stored.exit_code, 0);
  EXPECT_EQ(value_of(*vault, t), "<absent>");
  ASSERT_TRUE(vault->keep(t, "ours"));
  EXPECT_EQ(value_of(*vault, t), "ours");
  ASSERT_TRUE(vault->remove(t));
  EXPECT_EQ(value_of(*vault, t), "<absent>");
  auto theirs = test::run_program({"secret-tool", "lookup", "target", t}, "");
  EXPECT_EQ(theirs.exit_code, 0);
  EXPECT_EQ(theirs.out, "theirs");
}

TEST_F(SecretServiceVault, NamesThatAreNotTextAreRefused) {
  for (const std::string& bad : {std::string("Tollivane/\xff"), std::string("Tollivane/a\0b", 13)}) {
    EXPECT_FALSE(vault->keep(bad, "s"));
    EXPECT_FALSE(vault->read(bad));
    EXPECT_FALSE(vault->remove(bad));
  }
  // The zero byte did not cut the name short.
  EXPECT_EQ(value_of(*vault, "Tollivane/a"), "<absent>");
}

// ---- Choosing the vault ----

TEST(VaultDefault, WithoutASessionBusTheFileIsUsed) {
  EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EXPECT_EQ(vault_open_secret_service(), nullptr);
  test::TempDir dir;
  auto v = vault_open_default(dir.path());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->present());
  ASSERT_TRUE(v->keep("Tollivane/a", "s"));
  EXPECT_TRUE(fs::exists(dir.file("vault.bin")));
}

TEST(VaultDefault, AnsweringKeyringIsPreferred) {
  auto bus = test::private_keyring();
  if (!bus) GTEST_SKIP() << "no private keyring for the Secret Service tests: " << bus.error();
  test::TempDir dir;
  auto v = vault_open_default(dir.path());
  std::string t = "Tollivane/default/" + random_hex(6);
  ASSERT_TRUE(v->keep(t, "s"));
  EXPECT_FALSE(fs::exists(dir.file("vault.bin")));
  auto service = vault_open_secret_service();
  ASSERT_TRUE(service);
  EXPECT_EQ(value_of(*service, t), "s");
  EXPECT_TRUE(v->remove(t));
}

// The first choice is written down; a later start takes the recorded vault or says why not.
TEST(VaultDefault, FirstChoiceIsRecordedAndKept) {
  EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  test::TempDir dir;
  auto v = vault_open_default(dir.path());
  EXPECT_EQ(test::read_file(dir.file("vault-backend")), "file\n");
  EXPECT_EQ(mode_of(dir.file("vault-backend")), 0600);
  ASSERT_TRUE(v->keep("Tollivane/a", "s"));
  auto again = vault_open_default(dir.path());
  EXPECT_TRUE(again->present());
  EXPECT_EQ(again->problem(), "");
  EXPECT_EQ(value_of(*again, "Tollivane/a"), "s");
}

TEST(VaultDefault, RecordedVaultThatCannotBeUsedRefusesWithWhy) {
  EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  struct Case {
    std::string record;
    std::string why;
  } cases[] = {
      {"secret-service\n", "the desktop keyring that keeps this data folder's secrets does not answer"},
      {"keychain\n", "names no known vault"},
      {"", "names no known vault"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir.file("vault-backend"), c.record);
    auto v = vault_open_default(dir.path());
    EXPECT_FALSE(v->present()) << c.record;
    EXPECT_NE(v->problem().find(c.why), std::string::npos) << v->problem();
    auto read = v->read("Tollivane/a");
    ASSERT_FALSE(read) << c.record;
    EXPECT_NE(read.error().display().find(c.why), std::string::npos) << read.error().display();
    EXPECT_FALSE(v->keep("Tollivane/a", "s"));
    EXPECT_FALSE(v->remove("Tollivane/a"));
    // Nothing is put in the keyring's place, and the record stays as it was.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"vault-backend"}));
    EXPECT_EQ(test::read_file(dir.file("vault-backend")), c.record);
  }
}

TEST(VaultDefault, KeyringRecordedThenGoneIsReportedNotReadAsEmpty) {
  auto bus = test::private_keyring();
  if (!bus) GTEST_SKIP() << "no private keyring for the Secret Service tests: " << bus.error();
  test::TempDir dir;
  std::string t = "Tollivane/recorded/" + random_hex(6);
  {
    auto v = vault_open_default(dir.path());
    ASSERT_TRUE(v->keep(t, "s"));
    EXPECT_EQ(test::read_file(dir.file("vault-backend")), "secret-service\n");
  }
  {
    EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    auto v = vault_open_default(dir.path());
    EXPECT_FALSE(v->present());
    auto read = v->read(t);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().display().find("keyring"), std::string::npos) << read.error().display();
    EXPECT_FALSE(fs::exists(dir.file("vault.bin")));
  }
  auto back = vault_open_default(dir.path());
  EXPECT_EQ(value_of(*back, t), "s");
  EXPECT_TRUE(back->remove(t));
}

TEST(VaultDefault, FolderThatHoldsTheFileVaultKeepsItWhenAKeyringAppears) {
  auto bus = test::private_keyring();
  if (!bus) GTEST_SKIP() << "no private keyring for the Secret Service tests: " << bus.error();
  test::TempDir dir;
  ASSERT_TRUE(vault_open_file(dir.path())->keep("Tollivane/old", "kept"));
  auto v = vault_open_default(dir.path());
  EXPECT_EQ(value_of(*v, "Tollivane/old"), "kept");
  EXPECT_EQ(test::read_file(dir.file("vault-backend")), "file\n");
}

}  // namespace
}  // namespace tv::platform
