#include "engine/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

using Kind = FileProblem::Kind;

using test::ScopedEnv;

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesTextRead, OutcomesForEachKindOfPath) {
  test::TempDir dir;
  fs::create_directory(dir.file("folder"));
  test::write_file(dir.file("bom.md"), "\xef\xbb\xbfline one\r\nline two\r\n");
  test::write_file(dir.file("latin1.txt"), "caf\xe9");
  test::write_file(dir.file("empty.txt"), "");

  auto missing = text_file_read(dir.file("missing.md"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto folder = text_file_read(dir.file("folder"));
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);

  auto bom = text_file_read(dir.file("bom.md"));
  ASSERT_TRUE(bom && *bom);
  EXPECT_EQ(**bom, "\xef\xbb\xbfline one\r\nline two\r\n");

  auto empty = text_file_read(dir.file("empty.txt"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");

  auto latin1 = text_file_read(dir.file("latin1.txt"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind, Kind::not_text);
  EXPECT_EQ(latin1.error().path, dir.file("latin1.txt"));

  // A path that runs through a file fails for a reason other than absence.
  auto through = text_file_read(dir.file("empty.txt/inner"));
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, Kind::read_failed);
  EXPECT_FALSE(through.error().error.empty());
  EXPECT_NE(through.error().display().find("cannot read"), std::string::npos);
}

TEST(FilesTextRead, SizeLimitIsOneMebibyte) {
  test::TempDir dir;
  test::write_file(dir.file("exact.txt"), std::string(kTextFileLimit, 'a'));
  test::write_file(dir.file("over.txt"), std::string(kTextFileLimit + 1, 'a'));

  auto exact = text_file_read(dir.file("exact.txt"));
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->size(), kTextFileLimit);

  auto over = text_file_read(dir.file("over.txt"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::too_big);
}

TEST(FilesTextRead, StopsAfterTheLimitWhenTheSizeLies) {
  // The kernel reports this file's size as 0 while it holds megabytes of text: a reader
  // that trusted the size would return all of it.
  const std::string path = "/proc/kallsyms";
  if (::access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " is not readable here";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_LE(static_cast<size_t>(st.st_size), kTextFileLimit);
  auto r = text_file_read(path);
  ASSERT_FALSE(r) << "read " << (*r ? (*r)->size() : 0) << " bytes";
  EXPECT_EQ(r.error().kind, Kind::too_big);
}

TEST(FilesSha256, FingerprintsTellAbsentFromEmpty) {
  test::TempDir dir;
  test::write_file(dir.file("empty.md"), "");
  auto missing = text_file_read(dir.file("missing.md"));
  auto empty = text_file_read(dir.file("empty.md"));
  ASSERT_TRUE(missing && empty);
  EXPECT_EQ(sha256_hex(*missing), "absent");
  EXPECT_EQ(sha256_hex(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("h\xc3\xa9llo\n"), "b95becd154aa095f76c4ca47a5aeb8350d6dfcb838404edfc9dae06628de938d");
  EXPECT_EQ(sha256_hex(std::nullopt), "absent");
}

TEST(FilesWriteAtomic, CreatesFoldersAndReplaces) {
  test::TempDir dir;
  std::string target = dir.file("a/b/CLAUDE.md");
  ASSERT_TRUE(file_write_atomic(target, "first"));
  EXPECT_EQ(test::read_file(target), "first");

  // A reader holding the old file open keeps reading the old bytes; the path gives the new.
  int old_fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  ASSERT_TRUE(file_write_atomic(target, "second, longer"));
  char buf[64] = {};
  ASSERT_EQ(::read(old_fd, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "first");
  ::close(old_fd);
  EXPECT_EQ(test::read_file(target), "second, longer");
  EXPECT_EQ(names_in(dir.file("a/b")), std::vector<std::string>{"CLAUDE.md"});
}

TEST(FilesWriteAtomic, SecretFilesGetOwnerOnlyMode) {
  test::TempDir dir;
  std::string target = dir.file("key");
  ASSERT_TRUE(file_write_atomic(target, "secret", 0600));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(test::read_file(target), "secret");
}

TEST(FilesWriteAtomic, FailuresLeaveNothingBehind) {
  test::TempDir dir;
  test::write_file(dir.file("plain"), "x");
  fs::create_directories(dir.file("occupied/child"));

  // The parent folder cannot be made: a file stands in its way.
  auto blocked = file_write_atomic(dir.file("plain/inner/file.md"), "data");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, Kind::write_failed);
  EXPECT_EQ(test::read_file(dir.file("plain")), "x");

  // The target is a folder that is not empty: the rename fails and the temporary goes.
  auto onto_folder = file_write_atomic(dir.file("occupied"), "data");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind, Kind::write_failed);
  EXPECT_NE(onto_folder.error().display().find("cannot write"), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"occupied", "plain"}));
}

TEST(FilesWriteAtomic, TwoWritersOfOneTargetNeverMix) {
  test::TempDir dir;
  std::string target = dir.file("shared.md");
  constexpr int kRounds = 100;
  constexpr size_t kSize = 64 * 1024;
  // Every version is one letter repeated: any mix of two versions shows as two letters.
  auto version = [&](char letter) { return std::string(kSize, letter); };
  ASSERT_TRUE(file_write_atomic(target, version('a')));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, torn{0};
  auto writer = [&](char first) {
    for (int i = 0; i < kRounds; ++i) {
      if (!file_write_atomic(target, version(static_cast<char>(first + i % 10)))) ++failures;
    }
  };
  std::thread reader([&] {
    while (!done) {
      auto r = text_file_read(target);
      if (!r || !*r || (*r)->size() != kSize ||
          (*r)->find_first_not_of((**r)[0]) != std::string::npos) {
        ++torn;
      }
    }
  });
  std::thread w1(writer, 'a'), w2(writer, 'k');
  w1.join();
  w2.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.md"});
}

class ScratchTest : public ::testing::Test {
 protected:
  test::TempDir runtime;
  ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().c_str()};
};

TEST_F(ScratchTest, FolderIsPrivateAndFilesAreFresh) {
  auto dir = scratch_dir();
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(*dir, runtime.file("tollivane"));
  EXPECT_EQ(mode_of(*dir), 0700u);

  auto a = scratch_file_create("shot", ".png");
  auto b = scratch_file_create("shot", ".png");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(fs::path(a->path()).parent_path().string(), *dir);
  EXPECT_TRUE(fs::path(a->path()).filename().string().starts_with("shot-"));
  EXPECT_TRUE(a->path().ends_with(".png"));
  EXPECT_EQ(mode_of(a->path()), 0600u);
  ASSERT_EQ(::write(a->fd(), "hi", 2), 2);
  EXPECT_EQ(test::read_file(a->path()), "hi");

  EXPECT_FALSE(scratch_file_create("../escape"));
  EXPECT_FALSE(scratch_file_create("ok", "/x"));
}

TEST_F(ScratchTest, RefusesAFolderOthersCouldTouch) {
  std::string dir = runtime.file("tollivane");

  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(scratch_dir());
  EXPECT_EQ(mode_of(dir), 0755u);  // left alone, not "repaired"
  ASSERT_EQ(::rmdir(dir.c_str()), 0);

  fs::create_directory(runtime.file("elsewhere"));
  ::chmod(runtime.file("elsewhere").c_str(), 0700);
  fs::create_directory_symlink(runtime.file("elsewhere"), dir);
  auto linked = scratch_dir();
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().display().find("not a plain folder"), std::string::npos);
  fs::remove(dir);

  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  if (::chown(dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder away here";
  auto foreign = scratch_dir();
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().display().find("another user"), std::string::npos);
}

TEST(FilesPrivateDir, OwnFolderIsTightenedOthersAndLinksAreLeft) {
  test::TempDir dir;
  const std::string own = dir.file("data");
  std::filesystem::create_directories(own);
  ::chmod(own.c_str(), 0755);
  ASSERT_TRUE(private_dir_tighten(own));
  struct stat st{};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link to a folder is not followed, and a missing folder is no failure.
  const std::string target = dir.file("target");
  std::filesystem::create_directories(target);
  ::chmod(target.c_str(), 0755);
  std::filesystem::create_directory_symlink(target, dir.file("link"));
  ASSERT_TRUE(private_dir_tighten(dir.file("link")));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(private_dir_tighten(dir.file("missing")));

  // Another user's folder is not ours to change.
  if (::chown(target.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder away here";
  ASSERT_TRUE(private_dir_tighten(target));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Scratch, WithoutRuntimeFolderUsesPerUserTempFolder) {
  test::TempDir tmp;
  ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  auto dir = scratch_dir();
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(*dir, tmp.file("tollivane-" + std::to_string(::geteuid())));
  EXPECT_EQ(mode_of(*dir), 0700u);
  // A second call accepts the folder it made.
  EXPECT_TRUE(scratch_dir());
}

}  // namespace
}  // namespace tv
