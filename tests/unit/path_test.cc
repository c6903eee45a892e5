/*
 * Checks cleanPath on lexical cases: it collapses repeated slashes, drops ".", resolves ".."
 * without climbing above "/" and treats backslashes as ordinary characters. It also ties
 * isCleanRelative to cleanPath and checks joinPath and baseName.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace tidefold {
namespace {

TEST(CleanPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/./c/", "a/b/c"},
      {"a/../b", "b"},
      {"/../../docs/x", "/docs/x"},
      {"../x", "../x"},
      {"../../x/..", "../.."},
      {"a/b/../../..", ".."},
      {"/a/b/../../..", "/"},
      {"abc/./../def", "def"},
      {"..a/b..", "..a/b.."},
      {"a/.../b", "a/.../b"},
      {"\\docs\\a.txt", "\\docs\\a.txt"},
      {"/\\x", "/\\x"},
      {"./a/", "a"},
      {"a/..", "."},
      {"/a/b.c/d", "/a/b.c/d"},
      {"a", "a"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/", "/a"},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << "in: " << c.in;
    // The shortcut of joins: a relative path that stays as it is joined beneath the root.
    const std::string in = c.in;
    // For example, "a" gives "/a", which is unchanged, so it is clean; "./a/" and "../x" clean to
    // "/a" and "/x", so they are not.
    const bool keeps = !in.empty() && in[0] != '/' && cleanPath("/" + in) == "/" + in;
    EXPECT_EQ(isCleanRelative(in), keeps) << "in: " << c.in;
  }
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath({"/m", "home", "u1", "docs/a.txt"}), "/m/home/u1/docs/a.txt");
  EXPECT_EQ(joinPath({"/m", "home", "u1", ""}), "/m/home/u1");
  EXPECT_EQ(joinPath({"/m", "home", "u1", "."}), "/m/home/u1");
  EXPECT_EQ(joinPath({"/m/", "/home//", "u1/"}), "/m/home/u1");
  // Only empty elements give an empty string, not the "." that cleanPath returns for "".
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(baseName("docs/report.txt"), "report.txt");
  EXPECT_EQ(baseName("report.txt"), "report.txt");
}

}  // namespace
}  // namespace tidefold
