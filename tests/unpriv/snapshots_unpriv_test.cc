// scanSnapshots where file modes deny access. Runs as an unprivileged user (root ignores modes).
#include <sys/stat.h>

#include <unistd.h>
#include <cerrno>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/snapshots.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

namespace fs = std::filesystem;

// Tests scanSnapshots and findSnapshotPath where file modes deny access, as a non-root user. Each
// PermCase writes files under a fresh temp dir, applies its chmods in order, scans the snapshot
// root for user "alice" and file "f", and compares the results in order against want. A hidden
// grouping, root or home yields fewer entries, never a failed scan. A final test checks that a
// copy and a live file that exist but cannot be read are still found, carrying EACCES and no open
// descriptor.
struct PermCase {
  const char* name;
  std::vector<std::string> files;                  // below the temp dir, content "x"
  std::vector<std::pair<std::string, int>> modes;  // applied after the files, in order
  std::vector<std::string> want;                   // "Snapshot path-below-temp-dir"
};

// gtest uses this overload to print a failing case by its name instead of as raw bytes.
void PrintTo(const PermCase& c, std::ostream* os) { *os << c.name; }

class PermTest : public testing::TestWithParam<PermCase> {};

TEST_P(PermTest, Records) {
  // Root ignores mode bits, so the denied-access expectations would not hold under uid 0.
  ASSERT_NE(::geteuid(), 0u) << "run through run-unprivileged";
  const PermCase& c = GetParam();
  test::TempDir t;
  fs::create_directories(t.path() / "snap");
  for (const std::string& f : c.files) test::writeFile(t.path() / f, "x");
  for (const auto& [p, mode] : c.modes) {
    // Modes come only after all files exist, since a directory set to 0 or 0444 could not take new
    // entries. The message names the path whose chmod failed.
    ASSERT_EQ(::chmod((t.path() / p).c_str(), static_cast<mode_t>(mode)), 0) << p;
  }
  // The mount root "mnt" has no files in most cases. The two "homes" cases put files under
  // mnt/home, so how access to the live homes affects which snapshots are shown is tested.
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  auto got = scanSnapshots(roots, "alice", "f");
  // Even when the root or a subtree cannot be read, the scan must succeed and just return fewer
  // entries.
  ASSERT_TRUE(got.ok());
  std::vector<std::string> names;
  for (const snapFile& f : got.value()) {
    // Strips the temp dir and its slash, e.g. "<tmp>/snap/a/alice.0/home/f" becomes
    // "snap/a/alice.0/home/f".
    names.push_back(f.Snapshot + " " + f.FullPath.substr(t.str().size() + 1));
  }
  EXPECT_EQ(names, c.want);
}

// The name generator labels each instance by its case, e.g.
// snapshots/PermTest.Records/UnreadableRoot.
INSTANTIATE_TEST_SUITE_P(
    snapshots, PermTest,
    testing::Values(
        PermCase{"UnreadableGroupingHidesSubtree",
                 {"snap/g/alice.1/home/f", "snap/h/alice.2/home/f", "snap/a/alice.0/home/f"},
                 {{"snap/g", 0}},
                 {"alice.0 snap/a/alice.0/home/f", "alice.2 snap/h/alice.2/home/f"}},
        PermCase{"SearchOnlyGroupingHidesSubtree",
                 {"snap/g/alice.1/home/f", "snap/h/alice.2/home/f"},
                 {{"snap/g", 0311}},
                 {"alice.2 snap/h/alice.2/home/f"}},
        PermCase{"ListOnlyGroupingHidesSubtree",
                 {"snap/g/alice.1/home/f", "snap/h/alice.2/home/f"},
                 {{"snap/g", 0444}},
                 {"alice.2 snap/h/alice.2/home/f"}},
        PermCase{"TraversableUnlistableMatchYieldsCopy",
                 {"snap/alice.1/home/f", "snap/alice.2/f"},
                 {{"snap/alice.1", 0111}, {"snap/alice.2", 0111}},
                 {"alice.1 snap/alice.1/home/f", "alice.2 snap/alice.2/f"}},
        PermCase{"UntraversableMatchYieldsNothing",
                 {"snap/alice.1/home/f", "snap/alice.2/home/f"},
                 {{"snap/alice.1", 0}},
                 {"alice.2 snap/alice.2/home/f"}},
        PermCase{"InaccessibleHomeNoSecondProbe",
                 {"snap/alice.1/home/g", "snap/alice.1/f"},
                 {{"snap/alice.1/home", 0}},
                 {}},
        PermCase{"UnreadableCopyStillRecorded",
                 {"snap/alice.1/home/f"},
                 {{"snap/alice.1/home/f", 0}},
                 {"alice.1 snap/alice.1/home/f"}},
        PermCase{"UnreadableRoot", {"snap/alice.1/home/f"}, {{"snap", 0}}, {}},
        PermCase{"SearchOnlyRoot", {"snap/alice.1/home/f"}, {{"snap", 0111}}, {}},
        // The live homes cannot be looked at: names that might be another user's are hidden,
        // uid's own snapshots are still found.
        PermCase{"UnsearchableHomesHideOthers",
                 {"mnt/home/bob/x", "snap/alice.1/home/f", "snap/bob.1/home/alice.x/home/f",
                  "snap/daily.x/alice.2/home/f", "snap/daily/alice.3/home/f"},
                 {{"mnt/home", 0}},
                 {"alice.1 snap/alice.1/home/f", "alice.3 snap/daily/alice.3/home/f"}},
        PermCase{"ListableHomesTellOwners",
                 {"mnt/home/bob/x", "snap/alice.1/home/f", "snap/bob.1/home/alice.x/home/f",
                  "snap/daily.x/alice.2/home/f"},
                 {{"mnt/home/bob", 0}},
                 {"alice.1 snap/alice.1/home/f", "alice.2 snap/daily.x/alice.2/home/f"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A version that exists but cannot be read is found, and says why it cannot be opened.
TEST(SnapshotsUnprivileged, OpenVersionOfUnreadableFiles) {
  ASSERT_NE(::geteuid(), 0u) << "run through run-unprivileged";
  test::TempDir t;
  test::writeFile(t.path() / "snap/alice.1/home/f", "x");
  test::writeFile(t.path() / "mnt/home/alice/f", "y");
  ASSERT_EQ(::chmod((t.str() + "/snap/alice.1/home/f").c_str(), 0), 0);
  ASSERT_EQ(::chmod((t.str() + "/mnt/home/alice/f").c_str(), 0), 0);
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  // "Current (Now)" resolves to the live file under mnt/home/alice, which is also mode 0, so both
  // branches meet a denied open.
  for (const char* name : {"alice.1", "Current (Now)"}) {
    const auto result = findSnapshotPath(roots, "alice", "f", name);
    // The lookup must succeed and find a path; the denial shows only in the fields checked below.
    ASSERT_TRUE(result.ok() && result.value().has_value()) << name;
    const auto& v = result.value();
    EXPECT_EQ(v->path, test::snapshotPath(roots, "alice", "f", name));
    // The errno from the failed open is kept so callers can report why the version cannot be
    // opened.
    EXPECT_EQ(v->openErr, EACCES) << name;
    EXPECT_FALSE(v->fd.valid()) << name;
  }
}

}  // namespace
}  // namespace tidefold
