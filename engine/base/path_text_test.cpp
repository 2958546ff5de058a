#include "engine/base/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tv {
namespace {

struct Pair {
  std::string in;
  std::string out;
};

TEST(ShellPathText, Clean) {
  const Pair rows[] = {
      {"C:\\x\\..\\y", "C:\\y"},       {"/a/./b//c/../d", "/a/b/d"}, {"//server/share/x", "/server/share/x"},
      {"C:/..", "C:"},                 {"C:\\a\\..\\..\\b", "C:\\b"}, {"../x", "x"},
      {"", ""},                        {"a/b", "a\\b"},               {"/", "/"},
      {"C:\\", "C:"},                  {"/..", "/"},                  {"./a/.", "a"},
      // Bash reads a leading "//" as the root; the Windows forms keep their reading.
      {"//home", "/home"},             {"///etc/../srv", "/srv"},     {"\\\\server\\share", "server\\share"},
      {"//?/C:/x", "?\\C:\\x"},       {"//./pipe/x", "pipe\\x"},
  };
  for (const Pair& p : rows) EXPECT_EQ(path_clean(p.in), p.out) << p.in;
}

TEST(ShellPathText, StripVerbatim) {
  const Pair rows[] = {
      {"//?/C:/x", "C:/x"},        {"//./pipe/x", "pipe/x"}, {"//?/UNC/srv/share", "//srv/share"},
      {"//?/unc/srv", "//srv"},    {"/x", "/x"},             {"//srv/x", "//srv/x"},
  };
  for (const Pair& p : rows) EXPECT_EQ(path_strip_verbatim(p.in), p.out) << p.in;
}

TEST(ShellPathText, Key) {
  const Pair rows[] = {
      {"C:\\Work\\App\\", "c:/Work/App"},
      {"//?/C:/X", "c:/X"},
      {"\\\\?\\UNC\\Srv\\Share", "Srv/Share"},
      {"/srv/TVPROJ/", "srv/TVPROJ"},
      {"/nowhere-that-is/x", "nowhere-that-is/x"},
      {"C:/a/../..", "c:"},
      {"/a/b/../../../c", "c"},
      {"\xC3\x84" "B", "\xC3\x84" "B"},
      {"", ""},
  };
  for (const Pair& p : rows) EXPECT_EQ(path_key(p.in), p.out) << p.in;
}

}  // namespace
}  // namespace tv
