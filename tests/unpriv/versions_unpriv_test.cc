#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/versions.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

FileTime at(std::int64_t sec) { return FileTime{sec, 0}; }

TEST(VersionsUnprivileged, UnreadableCopyShowsDiffComplaint) {
  const test::TempDir tmp;
  const std::string home = tmp.str() + "/home/u1";
  std::vector<snapFile> snaps;
  for (std::int64_t i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    const std::string path = tmp.str() + "/snap/u1." + n + "/home/f.txt";
    test::writeFile(path, "v" + n + "\n", 100 * i);
    snaps.push_back({path, "u1." + n, at(100 * i), 3, FileKind::regular});
  }
  ASSERT_EQ(chmod(snaps[1].FullPath.c_str(), 0), 0);
  // The live file sits in a directory we may not search: its status fails, so no live entry.
  test::writeFile(home + "/f.txt", "live, longer\n", 400);
  ASSERT_EQ(chmod(home.c_str(), 0), 0);

  const std::string unreadable = snaps[1].FullPath;
  DiffRunner runner;
  auto r = test::wholeHistory(home + "/f.txt", snaps, "f.txt", home, runner);
  chmod(home.c_str(), 0700);
  ASSERT_TRUE(r.ok());
  const auto& h = r.value();
  ASSERT_EQ(h.size(), 3U);
  const std::string complaint = "diff: " + unreadable + ": Permission denied\n";
  EXPECT_EQ(h[0].Snapshot, "u1.3");
  EXPECT_EQ(h[0].Diff, complaint);  // its predecessor cannot be read
  EXPECT_EQ(h[1].Snapshot, "u1.2");
  EXPECT_EQ(h[1].Diff, complaint);
  EXPECT_NE(h[2].Diff.find("+v1\n"), std::string::npos) << h[2].Diff;
}

// A live file the service may not read: still listed, and diff, given the path, says why.
TEST(VersionsUnprivileged, UnreadableLiveFileShowsDiffComplaint) {
  const test::TempDir tmp;
  const std::string home = tmp.str() + "/home/u1";
  const std::string copy = tmp.str() + "/snap/u1.1/home/f.txt";
  test::writeFile(copy, "v1\n", 100);
  test::writeFile(home + "/f.txt", "live, longer\n", 400);
  ASSERT_EQ(chmod((home + "/f.txt").c_str(), 0), 0);
  std::vector<snapFile> snaps = {{copy, "u1.1", at(100), 3, FileKind::regular}};
  DiffRunner runner;
  auto r = test::wholeHistory(home + "/f.txt", snaps, "f.txt", home, runner);
  ASSERT_TRUE(r.ok());
  const auto& h = r.value();
  ASSERT_EQ(h.size(), 2U);
  EXPECT_EQ(h[0].Snapshot, "Current (Now)");
  EXPECT_EQ(h[0].Diff, "diff: " + home + "/f.txt: Permission denied\n");
}

}  // namespace
}  // namespace tidefold
