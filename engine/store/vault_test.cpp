#include "engine/store/vault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/base/random.h"
#include "platform/vault.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

constexpr char kKeepRefused[] = "a secret of the studio is kept under a name of the studio";
constexpr char kRemoveRefused[] = "only a secret of the studio is removed";
constexpr char kTooLong[] = "the secret is too long to be kept";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

enum class Backend { kFile, kSecretService };
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::kFile ? "file" : "secret service"); }

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The same rules hold on every back end; the Secret Service runs on a private keyring.
class VaultOps : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kFile) {
      vault_use(platform::vault_open_file(dir.path()));
      return;
    }
    auto bus = test::private_keyring();
    if (!bus) GTEST_SKIP() << "no private keyring for the Secret Service tests: " << bus.error();
    std::shared_ptr<platform::Vault> service = platform::vault_open_secret_service();
    ASSERT_TRUE(service) << "the keyring on the private bus did not answer";
    vault_use(service);
  }
  void TearDown() override { vault_use(nullptr); }

  bool on_file() const { return GetParam() == Backend::kFile; }
  // The keyring lives as long as the process: names unique to each test keep tests apart.
  std::string unique(const std::string& name) const { return name + "/" + suffix_; }

  test::TempDir dir;

 private:
  std::string suffix_ = random_hex(6);
};

std::string read_text(const std::string& target) {
  auto r = vault_read(target);
  EXPECT_TRUE(r) << r.error().display();
  if (!r || !*r) return "<absent>";
  return **r;
}

TEST_P(VaultOps, OnlyNamesOfTheStudioAreWrittenOrRemoved) {
  struct Case {
    std::string target;
    bool ours;
  };
  const Case cases[] = {
      {"Tollivane/", true},
      {unique("Tollivane/mail"), true},
      {unique("tollivane/x"), false},
      {unique("TOLLIVANE/x"), false},
      {"Tollivane", false},
      {unique("Tollivane\\x"), false},
      {"", false},
      {unique(" Tollivane/x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string secret = "s-" + random_hex(4);
    auto written = vault_write(c.target, secret);
    auto removed_before = c.ours ? Result<void>() : vault_delete(c.target);
    if (c.ours) {
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(read_text(c.target), secret);
      ASSERT_TRUE(vault_delete(c.target));
      EXPECT_EQ(read_text(c.target), "<absent>");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().display(), kKeepRefused);
      ASSERT_FALSE(removed_before);
      EXPECT_EQ(removed_before.error().display(), kRemoveRefused);
      EXPECT_EQ(read_text(c.target), "<absent>");
    }
  }
}

TEST_P(VaultOps, TheLimitIs2560Bytes) {
  struct Case {
    const char* name;
    std::string secret;
    bool kept;
  };
  const Case cases[] = {
      {"2560 bytes", std::string(2560, 'a'), true},
      {"2561 bytes", std::string(2561, 'a'), false},
      {"1000 three-byte characters", repeat("\xE3\x81\x82", 1000), false},
      {"853 three-byte characters and one byte", repeat("\xE3\x81\x82", 853) + "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = unique(std::string("Tollivane/size-") + std::to_string(c.secret.size()));
    auto written = vault_write(target, c.secret);
    if (c.kept) {
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(read_text(target), c.secret);
      EXPECT_TRUE(vault_delete(target));
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().display(), kTooLong);
      EXPECT_EQ(read_text(target), "<absent>");
    }
  }
}

TEST_P(VaultOps, RefusedSecretDoesNotTouchTheVault) {
  ASSERT_FALSE(vault_write(unique("Tollivane/big"), std::string(2561, 'a')));
  ASSERT_FALSE(vault_write("tollivane/x", "s"));
  if (on_file()) {
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  EXPECT_EQ(read_text(unique("Tollivane/big")), "<absent>");
}

TEST_P(VaultOps, EmptySecretReadsBackEmptyNotAbsent) {
  std::string target = unique("Tollivane/empty");
  ASSERT_TRUE(vault_write(target, ""));
  auto r = vault_read(target);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, "");
}

TEST_P(VaultOps, LaterWriteOfATargetWins) {
  std::string target = unique("Tollivane/key");
  ASSERT_TRUE(vault_write(target, "first"));
  ASSERT_TRUE(vault_write(target, "second"));
  EXPECT_EQ(read_text(target), "second");
}

TEST_P(VaultOps, RemovingANeverWrittenTargetSucceeds) {
  auto r = vault_delete(unique("Tollivane/never"));
  EXPECT_TRUE(r) << r.error().display();
}

TEST_P(VaultOps, ReadingDoesNotAskForThePrefix) {
  EXPECT_EQ(read_text(unique("other/x")), "<absent>");
  EXPECT_EQ(read_text(""), "<absent>");
  // An item under such a name (only the vault itself can make one) is given back.
  std::string target = unique("Other/x");
  ASSERT_TRUE(vault_current()->keep(target, "found"));
  EXPECT_EQ(read_text(target), "found");
  EXPECT_TRUE(vault_current()->remove(target));
}

TEST_P(VaultOps, InvalidUtf8IsReplacedOnRead) {
  const std::string r = kReplacement;
  struct Case {
    std::string stored, read;
  };
  const Case cases[] = {
      {"a\xFFz", "a" + r + "z"},
      {"\xE3\x81", r},                                                     // cut short: one replacement
      {"\xC0\xAF", r + r},                                                 // overlong form
      {"\xED\xA0\x80", r + r + r},                                         // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},                                 // past U+10FFFF
      {"\xF0\x9F\x98\x80 \xE3\x81\x82", "\xF0\x9F\x98\x80 \xE3\x81\x82"},  // valid text unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    std::string target = unique("Tollivane/utf8");
    ASSERT_TRUE(vault_current()->keep(target, c.stored));
    EXPECT_EQ(read_text(target), c.read);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, VaultOps, ::testing::Values(Backend::kFile, Backend::kSecretService),
                         [](const auto& info) {
                           return info.param == Backend::kFile ? "File" : "SecretService";
                         });

TEST(VaultFailures, VaultErrorsAreWorded) {
  test::TempDir dir;
  vault_use(platform::vault_open_file(dir.path()));
  ASSERT_TRUE(vault_write("Tollivane/a", "one"));
  // A damaged vault file makes every operation fail.
  std::string sealed = test::read_file(dir.file("vault.bin"));
  sealed.back() = static_cast<char>(sealed.back() ^ 1);
  test::write_file(dir.file("vault.bin"), sealed);

  auto written = vault_write("Tollivane/b", "two");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().display().starts_with("Windows did not keep the secret: "))
      << written.error().display();
  auto read = vault_read("Tollivane/a");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().display().starts_with("Windows did not give the secret back: "))
      << read.error().display();
  auto removed = vault_delete("Tollivane/a");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().display().starts_with("Windows did not remove the secret: "))
      << removed.error().display();
  // None of it names the secret.
  for (const auto& text : {written.error().display(), read.error().display(), removed.error().display()}) {
    EXPECT_EQ(text.find("one"), std::string::npos) << text;
    EXPECT_EQ(text.find("two"), std::string::npos) << text;
  }
  vault_use(nullptr);
}

TEST(VaultCurrent, WithoutAChosenVaultTheDataFolderFileIsUsed) {
  test::TempDir dir;
  std::optional<std::string> old_data, old_bus;
  if (const char* v = std::getenv("XDG_DATA_HOME")) old_data = v;
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_bus = v;
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  vault_use(nullptr);

  EXPECT_TRUE(vault_write("Tollivane/a", "one"));
  EXPECT_TRUE(fs::exists(dir.file("tollivane/vault.bin")));
  EXPECT_EQ(read_text("Tollivane/a"), "one");

  vault_use(nullptr);
  old_data ? setenv("XDG_DATA_HOME", old_data->c_str(), 1) : unsetenv("XDG_DATA_HOME");
  if (old_bus) setenv("DBUS_SESSION_BUS_ADDRESS", old_bus->c_str(), 1);
}

}  // namespace
}  // namespace tv
