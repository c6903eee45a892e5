// scanSnapshots / findSnapshotPath over small temp trees: one table of trees and expected records.
#include "history/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread_budget.h"
#include "support/faulty_os.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// One thing to create below the temp dir: "d path" a directory, "f path content" a file,
// "l path target" a symbolic link ("$TMP" in a target stands for the temp dir). Files get mtime
// 1700000000 s and their line number in ns.
struct Tree {
  std::vector<std::string> lines;
};

// Lines are handled in order, so a link may point at anything an earlier line made. A line shorter
// than two characters makes substr(2) throw std::out_of_range. An unknown kind stops the build at
// that line.
void build(const fs::path& base, const Tree& tree) {
  // Counts every line, not only file lines, so a file's nanoseconds are its 1-based position in
  // the whole list. In {"d a", "f a/x y"}, for example, a/x gets 2 ns.
  long n = 0;
  for (const std::string& line : tree.lines) {
    ++n;
    const char kind = line[0];
    // Skips the kind character and the single space after it; the rest is "path" or "path
    // argument".
    const std::string rest = line.substr(2);
    // Only the first space splits, so a file's content may itself hold spaces: "f a/b hello world"
    // gives path "a/b" and content "hello world".
    const auto sp = rest.find(' ');
    const std::string p = rest.substr(0, sp);
    // With no space at all, the argument is empty, which gives an empty file or a link with an
    // empty target.
    const std::string arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
    const fs::path full = base / p;
    if (kind == 'd') {
      // create_directories also makes every missing parent and does nothing for a directory that
      // already exists.
      fs::create_directories(full);
    } else if (kind == 'f') {
      // The seconds come from the tree's fixed mtime and the nanoseconds from the line counter, so
      // every file built here has a different mtime.
      test::writeFile(full, arg, 1700000000, n);
    } else if (kind == 'l') {
      // create_symlink does not make the link's parent directories, so they are made first.
      fs::create_directories(full.parent_path());
      std::string target = arg;
      // rfind with position 0 is a prefix test: only a leading "$TMP" is replaced, so
      // "$TMP/snap/x" becomes the base path followed by "/snap/x". Any other target stays as
      // written and resolves relative to the link's own directory.
      if (target.rfind("$TMP", 0) == 0) target = base.string() + target.substr(4);
      // The target need not exist, which is how the dangling-link cases are made.
      fs::create_symlink(target, full);
    } else {
      // FAIL() records the failure and returns from build, so later lines are never created.
      FAIL() << "bad tree line " << line;
    }
  }
}

// A record as "Snapshot FullPath-relative-to-the-temp-dir size".
std::vector<std::string> describe(const std::vector<snapFile>& files, const std::string& base) {
  // One string per record, in the order scanSnapshots returned them, so comparing vectors checks
  // the order as well as the content.
  std::vector<std::string> out;
  for (const snapFile& f : files) {
    std::string p = f.FullPath;
    // Strips base plus "/" only when FullPath begins with it. A path with base "/t" and FullPath
    // "/t/snap/alice.1/home/f" becomes "snap/alice.1/home/f"; any other path is kept whole.
    if (p.rfind(base + "/", 0) == 0) p = p.substr(base.size() + 1);
    // Size is printed in decimal, so a copy whose content is "top!" shows as 4.
    out.push_back(f.Snapshot + " " + p + " " + std::to_string(f.Size));
  }
  return out;
}

// One row of the scan table. The name becomes the test's name. The tree is built fresh under a new
// temp dir, and uid and rel go straight to scanSnapshots. The want list gives the expected records
// in returned order; an empty list means success with no records.
struct ScanCase {
  const char* name;
  Tree tree;
  std::string uid;
  std::string rel;
  std::vector<std::string> want;
  // Lets a case move the snapshot root, to test a trailing slash or a root that is itself a
  // matching directory.
  std::string snapRoot = "snap";  // relative to the temp dir
};

const std::vector<ScanCase>& scanCases() {
  // Built once on first call. The want lists show the rules under test. A name matches when it is
  // the uid, then ".", then anything, even nothing ("alice."). Names are compared byte by byte,
  // not as numbers, so "alice.10" comes before "alice.9", 'B' before '_' before 'a', and a name
  // before any longer name it begins. The home copy is probed before the top copy. A link counts
  // only when it lands inside its own snapshot directory. A dotted name whose full form has a live
  // home under mnt/home belongs to that user and is neither matched nor entered.
  static const std::vector<ScanCase> cases = {
      {"MatchingNamesAndByteOrder",
       {{"f snap/alice.9/home/f 9", "f snap/alice.10/home/f 10", "f snap/alice.1/home/f 1",
         "f snap/alice./home/f dot", "f snap/alice/home/f no", "f snap/alice2.1/home/f no",
         "f snap/Alice.1/home/f no", "f snap/alic.1/home/f no"}},
       "alice",
       "f",
       {"alice. snap/alice./home/f 3", "alice.1 snap/alice.1/home/f 1",
        "alice.10 snap/alice.10/home/f 2", "alice.9 snap/alice.9/home/f 1"}},
      {"UpperCaseSortsFirst",
       {{"f snap/a/alice.1/home/f aa", "f snap/B/alice.1/home/f B", "f snap/_/alice.1/home/f ___"}},
       "alice",
       "f",
       {"alice.1 snap/B/alice.1/home/f 1", "alice.1 snap/_/alice.1/home/f 3",
        "alice.1 snap/a/alice.1/home/f 2"}},
      {"PrefixNameSortsFirstAndHighBytesLast",
       {{"f snap/g\xc3\xa9/alice.1/home/f 1", "f snap/g/alice.1/home/f 22",
         "f snap/gz/alice.1/home/f 333"}},
       "alice",
       "f",
       {"alice.1 snap/g/alice.1/home/f 2", "alice.1 snap/gz/alice.1/home/f 3",
        "alice.1 snap/g\xc3\xa9/alice.1/home/f 1"}},
      {"NestedGroupingLevelsFound",
       {{"f snap/daily/2024/alice.1/home/docs/a.txt x",
         "f snap/weekly/alice.w1/home/docs/a.txt yy"}},
       "alice",
       "docs/a.txt",
       {"alice.1 snap/daily/2024/alice.1/home/docs/a.txt 1",
        "alice.w1 snap/weekly/alice.w1/home/docs/a.txt 2"}},
      {"MatchingDirInsideMatchingDirNeverVisited",
       {{"f snap/alice.1/alice.2/home/f x", "f snap/alice.1/g/alice.3/home/f x",
         "f snap/alice.4/home/f four"}},
       "alice",
       "f",
       {"alice.4 snap/alice.4/home/f 4"}},
      {"SymlinksNeitherMatchedNorEntered",
       {{"f elsewhere/alice.5/home/f x", "f elsewhere/g/alice.6/home/f x",
         "l snap/alice.1 ../elsewhere/alice.5", "l snap/group ../elsewhere/g",
         "f snap/alice.2 not-a-dir"}},
       "alice",
       "f",
       {}},
      {"HomeCopyWinsOverTopCopy",
       {{"f snap/alice.1/home/f home", "f snap/alice.1/f top!"}},
       "alice",
       "f",
       {"alice.1 snap/alice.1/home/f 4"}},
      {"TopCopyWhenNoHome", {{"f snap/alice.1/f top"}}, "alice", "f", {"alice.1 snap/alice.1/f 3"}},
      {"TopCopyWhenHomeLacksFile",
       {{"d snap/alice.1/home/other", "f snap/alice.1/f top"}},
       "alice",
       "f",
       {"alice.1 snap/alice.1/f 3"}},
      {"HomeCopyIsDirectoryNoSecondProbe",
       {{"d snap/alice.1/home/f", "f snap/alice.1/f top"}},
       "alice",
       "f",
       {}},
      {"TopCopyIsDirectoryNothing", {{"d snap/alice.1/f/x"}}, "alice", "f", {}},
      {"HomeIsFileNothing", {{"f snap/alice.1/home h", "f snap/alice.1/f top"}}, "alice", "f", {}},
      {"DanglingLinkTriesTop",
       {{"l snap/alice.1/home/f missing", "f snap/alice.1/f top"}},
       "alice",
       "f",
       {"alice.1 snap/alice.1/f 3"}},
      {"InternalLinkRecordedWithLinkPath",
       {{"f snap/alice.1/home/real 12345", "l snap/alice.1/home/f real",
         "f snap/alice.2/data/f 123", "l snap/alice.2/home ../alice.2/data"}},
       "alice",
       "f",
       // alice.2's link leaves the snapshot directory on its way, but lands inside.
       {"alice.1 snap/alice.1/home/f 5", "alice.2 snap/alice.2/home/f 3"}},
      {"InternalLinkThroughHomeLink",
       {{"f snap/alice.2/data/f 123", "l snap/alice.2/home data"}},
       "alice",
       "f",
       {"alice.2 snap/alice.2/home/f 3"}},
      {"LinkEscapingSnapshotNotRecorded",
       {{"f outside/f secret", "l snap/alice.1/home/f ../../../outside/f", "f snap/alice.1/f top",
         "f snap/alice.2/home/g x", "l snap/alice.2/home/f ../../alice.1/f",
         "l snap/alice.3/home ../../outside", "f snap/alice.3/f top"}},
       "alice",
       "f",
       {}},
      {"AbsoluteLinks",
       {{"l snap/alice.1/home/f /etc/hostname", "f snap/alice.2/data/f 1234",
         "l snap/alice.2/home/f $TMP/snap/alice.2/data/f",
         "l snap/alice.3/home/f $TMP/snap/alice.2/data/f"}},
       "alice",
       "f",
       // Only the one that lands inside its own snapshot directory counts.
       {"alice.2 snap/alice.2/home/f 4"}},
      {"EmptyAndDotRelPathRecordNothing",
       {{"f snap/alice.1/home/f x", "d snap/alice.2"}},
       "alice",
       "",
       {}},
      {"RootMissing", {{"f other/alice.1/home/f x"}}, "alice", "f", {}},
      {"RootIsSymlinkToDirectory", {{"f real/alice.1/home/f x", "l snap real"}}, "alice", "f", {}},
      {"RootIsFile", {{"f snap x"}}, "alice", "f", {}},
      {"SameNameTwoPlacesBothRecorded",
       {{"f snap/b/alice.1/home/f bbb", "f snap/a/alice.1/home/f a"}},
       "alice",
       "f",
       {"alice.1 snap/a/alice.1/home/f 1", "alice.1 snap/b/alice.1/home/f 3"}},
      // Ownership: the longest user id with a live home owns the name.
      {"DottedUserIdWithLiveHomeOwnsItsSnapshots",
       {{"d mnt/home/john.doe", "f snap/john.doe.1/home/f jd", "f snap/john.1/home/f j",
         "f snap/john.doe.1/x/john.2/home/f hidden"}},
       "john",
       "f",
       {"john.1 snap/john.1/home/f 1"}},
      {"DottedUserSeesOwnSnapshots",
       {{"d mnt/home/john.doe", "f snap/john.doe.1/home/f jd", "f snap/john.1/home/f j"}},
       "john.doe",
       "f",
       {"john.doe.1 snap/john.doe.1/home/f 2"}},
      {"DottedNameWithoutLiveHomeIsUids",
       {{"f snap/john.doe.1/home/f jd", "f snap/john.1/home/f j"}},
       "john",
       "f",
       {"john.1 snap/john.1/home/f 1", "john.doe.1 snap/john.doe.1/home/f 2"}},
      {"OtherUsersSnapshotNotWalked",
       {{"d mnt/home/bob", "f snap/bob.1/home/alice.x/home/f leak", "f snap/alice.1/home/f mine"}},
       "alice",
       "f",
       {"alice.1 snap/alice.1/home/f 4"}},
      {"UserlessDottedNameIsGroupingLevel",
       {{"d mnt/home/bob", "f snap/daily.x/alice.1/home/f d", "f snap/bob.x/alice.2/home/f b",
         "f snap/carol.x/alice.3/home/f c"}},
       "alice",
       "f",
       {"alice.3 snap/carol.x/alice.3/home/f 1", "alice.1 snap/daily.x/alice.1/home/f 1"}},
      {"WithoutLiveHomeOthersSnapshotsAreGrouping",
       {{"f snap/bob.1/home/alice.x/home/f bobs", "d mnt/home/carol"}},
       "alice",
       "f",
       {"alice.x snap/bob.1/home/alice.x/home/f 4"}},
      {"LiveHomeEntryAsFileCounts",
       {{"f mnt/home/bob x", "f snap/bob.1/alice.1/home/f a"}},
       "alice",
       "f",
       {}},
      // Name by name: d's copies before d-x's, though "/" sorts after "-" in a path string.
      {"DirectoryBeforeLongerNamesItBegins",
       {{"f snap/d-x/alice.1/home/f a", "f snap/d/alice.2/home/f b"}},
       "alice",
       "f",
       {"alice.2 snap/d/alice.2/home/f 1", "alice.1 snap/d-x/alice.1/home/f 1"}},
      {"NoMountRootMeansNoOwners",
       {{"f snap/bob.1/alice.1/home/f a"}},
       "alice",
       "f",
       {"alice.1 snap/bob.1/alice.1/home/f 1"}},
      {"DotNamesAreNoUsers",
       {{"d mnt/home/x", "f snap/.hidden.1/alice.1/home/f a", "f snap/..x/alice.2/home/f b"}},
       "alice",
       "f",
       {"alice.2 snap/..x/alice.2/home/f 1", "alice.1 snap/.hidden.1/alice.1/home/f 1"}},
      {"NulInRelPathFindsNothing",
       {{"f snap/alice.1/home/f x", "f snap/alice.1/home/g x"}},
       "alice",
       std::string("f\0g", 3),
       {}},
      {"NulInUidFindsNothing", {{"f snap/alice.1/home/f x"}}, std::string("alice\0", 6), "f", {}},
      {"SnapshotRootWithTrailingSlash",
       {{"f snap/alice.1/home/f x"}},
       "alice",
       "f",
       {"alice.1 snap/alice.1/home/f 1"},
       "snap/"},
      // A relative path that begins with "/" (from a file value "\\/f") is still joined beneath.
      {"LeadingSlashJoinedBeneath",
       {{"f snap/alice.1/f top", "f snap/alice.2/home/f home", "f f outside"}},
       "alice",
       "/f",
       {"alice.1 snap/alice.1/f 3", "alice.2 snap/alice.2/home/f 4"}},
      {"RootItselfMatches",
       {{"f alice.1/home/f x"}},
       "alice",
       "f",
       {"alice.1 alice.1/home/f 1"},
       "alice.1"},
  };
  // Returned by reference to the function-local static, so ValuesIn reads a table that lives for
  // the whole run.
  return cases;
}

// ctest lists the cases by name ("ctest -R snapshots"), not as a dump of their bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; each run makes its own temp dir in the test body.
class ScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, Records) {
  const ScanCase& c = GetParam();
  test::TempDir t;
  // mnt is only made when a case lists it, so "no live homes at all" is the default.
  build(t.path(), c.tree);
  // The first field is the mount root and the second the snapshot root, the same fields
  // InjectedFaults sets by name. Live homes are looked for under mountRoot + "/home".
  const Roots roots{t.str() + "/mnt", t.str() + "/" + c.snapRoot};
  auto got = scanSnapshots(roots, c.uid, c.rel);
  // Every case, even a missing root, a root that is a file, or a root that is a link, must
  // succeed; those cases expect an empty list, not an error.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(describe(got.value(), t.str()), c.want);
}

// The name generator turns each case's name into the test's name, so names must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(snapshots, ScanTest, testing::ValuesIn(scanCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers "." as the relative path, which the table's empty-path case leaves out. Neither a
// snapshot that has files nor an empty one may give a record.
TEST(snapshotsScan, DotRelPathRecordsNothing) {
  test::TempDir t;
  build(t.path(), {{"f snap/alice.1/home/f x", "d snap/alice.2"}});
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  auto got = scanSnapshots(roots, "alice", ".");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().empty());
}

TEST(snapshotsScan, ModTimeToTheNanosecondAndTargetsStatus) {
  test::TempDir t;
  // Builds real with 5 bytes and f as a relative link to it.
  build(t.path(), {{"f snap/alice.1/home/real 12345", "l snap/alice.1/home/f real"}});
  // Rewrites real with 7 bytes and a new mtime after the build, so size and time can only come
  // from the link's target.
  test::writeFile(t.path() / "snap/alice.1/home/real", "1234567", 1712345678, 987654321);
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  auto got = scanSnapshots(roots, "alice", "f");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().size(), 1u);
  const snapFile& f = got.value()[0];
  // The record's path is the link's own path, while Size, ModTime and Kind describe the target.
  // That is why Size is 7 and not the link's length.
  EXPECT_EQ(f.FullPath, t.str() + "/snap/alice.1/home/f");
  EXPECT_EQ(f.Snapshot, "alice.1");
  EXPECT_EQ(f.Size, 7);
  EXPECT_EQ(f.ModTime, (FileTime{1712345678, 987654321}));
  EXPECT_EQ(f.Kind, FileKind::regular);
}

TEST(snapshotsScan, FullPathIsJoinedAndCleaned) {
  test::TempDir t;
  build(t.path(), {{"f snap/alice.1/home/docs/a.txt x"}});
  // Doubled slashes and a "." in the root and in the relative path must all vanish from FullPath.
  const Roots roots{t.str() + "/mnt", t.str() + "//snap/./"};
  auto got = scanSnapshots(roots, "alice", "docs//./a.txt");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().size(), 1u);
  EXPECT_EQ(got.value()[0].FullPath, t.str() + "/snap/alice.1/home/docs/a.txt");
}

TEST(snapshotsScan, AbsoluteLookingRelPathStaysBeneath) {
  test::TempDir t;
  build(t.path(), {{"f snap/alice.1/home/x y", "f elsewhere/f outside"}});
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  // An absolute relative path is still joined beneath each snapshot. It looks for
  // <snapshot>/home/<temp dir>/elsewhere/f, which does not exist, so elsewhere/f is never reached.
  auto got = scanSnapshots(roots, "alice", t.str() + "/elsewhere/f");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().empty());
}

TEST(snapshotsScan, KindAsTheProbeFoundIt) {
  test::TempDir t;
  // alice.1 has a plain file, alice.3 a link to a file in its own home, and alice.4 a link to
  // alice.2's copy, which is outside alice.4's directory.
  build(t.path(), {{"f snap/alice.1/home/f x", "f snap/alice.3/home/real x",
                    "l snap/alice.3/home/f real", "l snap/alice.4/home/f ../../alice.2/home/f"}});
  // The tree format has no FIFO kind, so alice.2's copy is made by hand after build.
  fs::create_directories(t.path() / "snap/alice.2/home");
  // mkfifo returns 0 on success; the FIFO is only looked at, never opened for reading here.
  ASSERT_EQ(::mkfifo((t.str() + "/snap/alice.2/home/f").c_str(), 0644), 0);
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  auto got = scanSnapshots(roots, "alice", "f");
  ASSERT_TRUE(got.ok());
  std::vector<std::pair<std::string, FileKind>> kinds;
  for (const snapFile& f : got.value()) kinds.emplace_back(f.Snapshot, f.Kind);
  // The FIFO is recorded with kind other, and the link by its target's kind, regular.
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, FileKind>>{
                       {"alice.1", FileKind::regular},
                       {"alice.2", FileKind::other},
                       {"alice.3", FileKind::regular}}));  // alice.4's link leaves its snapshot
}

TEST(snapshotsScan, RelPathLeavingTheSnapshotFindsNothing) {
  test::TempDir t;
  build(t.path(), {{"f snap/g/alice.1/home/f x", "f snap/g/f outside"}});
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  // From snap/g/alice.1/home, "../../f" would reach snap/g/f, which exists outside the snapshot,
  // yet nothing is recorded.
  auto got = scanSnapshots(roots, "alice", "../../f");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().empty());
}

// Directories deeper than the descriptors kept open are reached through the deepest kept one.
TEST(snapshotsScan, DeepTreeKeepsOrder) {
  // The chain is 45 levels deep below snap.
  test::TempDir t;
  std::string deep = "snap";
  std::vector<std::string> lines;
  for (int i = 0; i < 45; ++i) {
    // Names repeat every ten levels, so the 1st and 11th levels are both "d0". Only the position
    // in the chain tells such directories apart.
    deep += "/d" + std::to_string(i % 10);
    // i % 5 == 4 holds for i = 4, 9, ..., 44, which gives nine snapshots spread down the chain.
    if (i % 5 == 4) lines.push_back("f " + deep + "/alice." + std::to_string(i) + "/home/f x");
  }
  // In the deepest directory, "alice.44" sorts before "z", so alice.last comes after it, as the
  // tenth and last record.
  lines.push_back("f " + deep + "/z/alice.last/home/f x");
  // The braces wrap the vector into a Tree.
  build(t.path(), {lines});
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  auto got = scanSnapshots(roots, "alice", "f");
  ASSERT_TRUE(got.ok());
  std::vector<std::string> names;
  for (const snapFile& f : got.value()) names.push_back(f.Snapshot);
  // In each directory the "alice.N" entry sorts before the "dN" entry that leads deeper.
  EXPECT_EQ(names, (std::vector<std::string>{"alice.4", "alice.9", "alice.14", "alice.19",
                                             "alice.24", "alice.29", "alice.34", "alice.39",
                                             "alice.44", "alice.last"}));
  // Checks that the path of a record found below the kept descriptors is still joined in full.
  EXPECT_EQ(got.value().back().FullPath, t.str() + "/" + deep + "/z/alice.last/home/f");
}

TEST(snapshotsScan, ManyEntriesInOneDirectory) {
  test::TempDir t;
  // More than one getdents64 buffer's worth of records (about 40 bytes each).
  for (int i = 0; i < 1500; ++i) {
    // Only three of the 1500 snapshots hold a copy; the rest must give no record and no error.
    const std::string n = "alice." + std::to_string(i);
    fs::create_directories(t.path() / "snap" / n);
  }
  test::writeFile(t.path() / "snap/alice.1234/home/f", "x");
  // alice.77 has only a top copy, which is still recorded.
  test::writeFile(t.path() / "snap/alice.77/f", "x");
  test::writeFile(t.path() / "snap/alice.1499/home/f", "x");
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  auto got = scanSnapshots(roots, "alice", "f");
  ASSERT_TRUE(got.ok());
  std::vector<std::string> names;
  for (const snapFile& f : got.value()) names.push_back(f.Snapshot);
  // Byte order puts "alice.77" after "alice.1499", because '7' sorts after '1'.
  EXPECT_EQ(names, (std::vector<std::string>{"alice.1234", "alice.1499", "alice.77"}));
}

// The names a level still has to visit survive a deeper level's large listing.
TEST(snapshotsScan, SiblingsStillVisitedAfterALargeDeeperListing) {
  test::TempDir t;
  // 2000 long names make snap/a/wide's listing large, so a shallower level's remaining names must
  // outlive it.
  for (int i = 0; i < 2000; ++i) {
    fs::create_directories(t.path() / "snap/a/wide" /
                           ("sub-with-a-long-name-" + std::to_string(i)));
  }
  // The only match under wide sits in the last of its entries.
  test::writeFile(t.path() / "snap/a/wide/sub-with-a-long-name-1999/alice.w/home/f", "x");
  test::writeFile(t.path() / "snap/b/alice.b/home/f", "x");
  test::writeFile(t.path() / "snap/c/d/alice.c/home/f", "x");
  test::writeFile(t.path() / "snap/c/e/alice.e/home/f", "x");
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  auto got = scanSnapshots(roots, "alice", "f");
  ASSERT_TRUE(got.ok());
  std::vector<std::string> names;
  for (const snapFile& f : got.value()) names.push_back(f.Snapshot);
  // Order is a, then b, then c/d, then c/e.
  EXPECT_EQ(names, (std::vector<std::string>{"alice.w", "alice.b", "alice.c", "alice.e"}));
  EXPECT_EQ(got.value()[2].FullPath, t.str() + "/snap/c/d/alice.c/home/f");
}

// findSnapshotPath and openVersion.
struct FindCase {
  // The name doubles as the test's name through the generator below.
  const char* name;
  // The name of the snapshot to look up, passed exactly as written, NUL bytes included.
  std::string snapshot;
  std::string want;  // relative to the temp dir; "" for not found
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class FindTest : public testing::TestWithParam<FindCase> {};

TEST_P(FindTest, Path) {
  const FindCase& c = GetParam();
  test::TempDir t;
  // alice.1 appears under both a and b; alice.2 has only a top copy; alice.3 lacks docs/f; bob.1
  // belongs to bob, who has a live home.
  build(t.path(), {{"f snap/b/alice.1/home/docs/f bbb", "f snap/a/alice.1/home/docs/f a",
                    "f snap/alice.2/docs/f top", "f snap/alice.3/home/docs/other x",
                    "d mnt/home/bob", "f snap/bob.1/home/docs/f b"}});
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  // test::snapshotPath gives the path as a string, or "" when no copy is found.
  const std::string got = test::snapshotPath(roots, "alice", "docs/f", c.snapshot);
  EXPECT_EQ(got, c.want.empty() ? "" : t.str() + "/" + c.want);

  // openVersion names the same copy and holds it open for reading.
  const auto result = findSnapshotPath(roots, "alice", "docs/f", c.snapshot);
  ASSERT_TRUE(result.ok());
  const auto& opened = result.value();
  // Ties the two calls together: a value exists exactly when snapshotPath found a path.
  ASSERT_EQ(opened.has_value(), !got.empty());
  if (!opened) return;
  EXPECT_EQ(opened->path, got);
  EXPECT_EQ(opened->openErr, 0);
  // The descriptor must read the same bytes as opening the path anew.
  EXPECT_EQ(test::readFd(opened->fd.get()), test::readFile(got));
}

// a sorts before b, so the first alice.1 in walk order is snap/a's copy. The live name matches
// only as "Current (Now)", with that exact case; a name holding a NUL, or a path instead of a
// name, finds nothing.
INSTANTIATE_TEST_SUITE_P(
    snapshots, FindTest,
    testing::Values(FindCase{"FirstInWalkOrderWins", "alice.1", "snap/a/alice.1/home/docs/f"},
                    FindCase{"TopCopy", "alice.2", "snap/alice.2/docs/f"},
                    FindCase{"NoCopyInThatSnapshot", "alice.3", ""},
                    FindCase{"UnknownName", "alice.4", ""}, FindCase{"OtherUsersName", "bob.1", ""},
                    FindCase{"LiveNameOtherCase", "current (now)", ""},
                    FindCase{"EmptyName", "", ""},
                    FindCase{"NameWithNul", std::string("alice.1\0", 8), ""},
                    FindCase{"PathIsNoName", "a/alice.1", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(snapshotsFind, LiveNameNeedsNoWalkAndNoFile) {
  // Neither root exists, so the results below cannot come from the filesystem.
  const Roots roots{"/nonexistent/mnt", "/nonexistent/snap"};
  // The live name maps to mountRoot/home/<uid>/<rel>.
  EXPECT_EQ(test::snapshotPath(roots, "u1", "docs/report.txt", "Current (Now)"),
            "/nonexistent/mnt/home/u1/docs/report.txt");
  // With an empty relative path, the result is the home itself, with no trailing slash.
  EXPECT_EQ(test::snapshotPath(roots, "u1", "", "Current (Now)"), "/nonexistent/mnt/home/u1");
  // The joined path is cleaned of "//" and "./".
  EXPECT_EQ(test::snapshotPath(roots, "u1", "a//b/./c", "Current (Now)"),
            "/nonexistent/mnt/home/u1/a/b/c");
  // A trailing space makes the name match nothing, not even the live version.
  EXPECT_EQ(test::snapshotPath(roots, "u1", "x", "Current (Now) "), "");
}

TEST(snapshotsOpen, LiveVersionBeneathTheHome) {
  test::TempDir t;
  // abs-in is an absolute link that stays inside alice's home, link-out is an absolute link
  // outside it, and fifo-link is a relative link to a FIFO made below.
  build(t.path(), {{"f mnt/home/alice/docs/f live", "f outside secret",
                    "l mnt/home/alice/abs-in $TMP/mnt/home/alice/docs/f",
                    "l mnt/home/alice/link-out $TMP/outside", "f snap/alice.1/home/docs/f old",
                    "l mnt/home/alice/fifo-link fifo"}});
  const std::string fifo = t.str() + "/mnt/home/alice/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Bytes waiting in the FIFO must still be there afterwards: it is never read.
  const UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_EQ(::write(writer.get(), "queued", 6), 6);
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  // For each case, wantErr is the expected openErr, and content is either the bytes to read or one
  // of the markers below.
  const struct {
    std::string uid, rel;
    int wantErr;
    // "<dir>"; "<fifo>" opened without waiting and never read; "<path>" not opened for reading
    std::string content;
  } cases[] = {
      {"alice", "docs/f", 0, "live"},      {"alice", "/docs/f", 0, "live"},
      {"alice", "abs-in", 0, "live"},      {"alice", "link-out", EXDEV, ""},
      {"alice", "missing", ENOENT, ""},    {"alice", "fifo", 0, "<fifo>"},
      {"alice", "fifo-link", 0, "<path>"}, {"alice", "", 0, "<dir>"},
      {"alice", "docs/f\0"s, EINVAL, ""},  {"bob", "docs/f", ENOENT, ""},
      {"..", "alice/docs/f", EINVAL, ""},
  };
  for (const auto& c : cases) {
    const auto result = findSnapshotPath(roots, c.uid, c.rel, "Current (Now)");
    // The live version always comes back with a path, even when it cannot be opened; the reason is
    // then in openErr.
    ASSERT_TRUE(result.ok() && result.value().has_value()) << c.rel;
    const auto& v = result.value();
    // The path matches snapshotPath's whatever openErr is.
    EXPECT_EQ(v->path, test::snapshotPath(roots, c.uid, c.rel, "Current (Now)")) << c.rel;
    EXPECT_EQ(v->openErr, c.wantErr) << c.rel;
    // The descriptor is valid exactly when openErr is 0.
    EXPECT_EQ(v->fd.valid(), c.wantErr == 0) << c.rel;
    if (c.wantErr != 0) continue;
    // F_GETFL reports the access mode and status flags, O_PATH among them on Linux.
    const int flags = ::fcntl(v->fd.get(), F_GETFL);
    struct stat st {};
    ASSERT_EQ(::fstat(v->fd.get(), &st), 0);
    if (c.content == "<path>") {
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.rel;
      // Reached through a link, the FIFO comes back as an O_PATH descriptor, which cannot be read.
      EXPECT_NE(flags & O_PATH, 0) << c.rel;  // never opened for reading
    } else if (c.content == "<fifo>") {
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.rel;
      // Opened directly, the FIFO is read-only and nonblocking, so the open did not wait for a
      // writer. The mask keeps only the bits under test, so other flags the kernel reports don't
      // matter.
      EXPECT_EQ(flags & (O_PATH | O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK) << c.rel;
    } else if (c.content == "<dir>") {
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.rel;
      EXPECT_EQ(flags & (O_PATH | O_ACCMODE), O_RDONLY) << c.rel;
    } else {
      EXPECT_EQ(flags & (O_PATH | O_ACCMODE), O_RDONLY) << c.rel;
      EXPECT_EQ(test::readFd(v->fd.get()), c.content) << c.rel;
    }
  }
  char buf[16];
  // All 6 queued bytes are still there, which shows no opened descriptor read from the FIFO.
  EXPECT_EQ(::read(writer.get(), buf, sizeof buf), 6);
}

TEST(snapshotsOpen, SnapshotFifoComesAsPathDescriptor) {
  test::TempDir t;
  // The FIFO is the home copy of alice.1.
  fs::create_directories(t.path() / "snap/alice.1/home");
  ASSERT_EQ(::mkfifo((t.str() + "/snap/alice.1/home/f").c_str(), 0644), 0);
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  const auto result = findSnapshotPath(roots, "alice", "f", "alice.1");
  ASSERT_TRUE(result.ok() && result.value().has_value());
  const auto& v = result.value();
  EXPECT_EQ(v->openErr, 0);
  // A snapshot FIFO gives an O_PATH descriptor with openErr 0, unlike a live FIFO, which opens
  // read-only.
  EXPECT_NE(::fcntl(v->fd.get(), F_GETFL) & O_PATH, 0);
}

TEST(snapshotsScan, RunningOutOfDescriptorsIsAnErrorNeverAShorterList) {
  test::TempDir t;
  build(t.path(), {{"f snap/a/b/alice.1/home/f one", "f snap/a/c/alice.2/f two",
                    "f snap/alice.3/home/f three", "d mnt/home/alice", "d mnt/home/bob.x"}});
  const Roots roots{t.str() + "/mnt", t.str() + "/snap"};
  // A first walk with descriptors to spare fixes the full list of three records.
  auto whole = scanSnapshots(roots, "alice", "f");
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole.value().size(), 3U);
  // Every limit from none to spare up to enough: the walk and the open either complete or fail
  // with the cause; a shorter list or "not found" would pass the shortage off as the tree's.
  bool sawShort = false;
  bool sawWhole = false;
  // Raises the spare count from 0 and stops at the first count where the walk completes. Both
  // flags must be set by count 15: a failure when spare is low, then the whole list.
  for (std::size_t spare = 0; spare < 16 && !sawWhole; ++spare) {
    // Both start as errors and are assigned inside the lambda, which runs while descriptors are
    // scarce; they are checked after withSpareFds returns.
    Result<std::vector<snapFile>> got = Error{"not run"};
    Result<std::optional<OpenedVersion>> opened = Error{"not run"};
    ASSERT_TRUE(test::withSpareFds(spare, [&] {
      got = scanSnapshots(roots, "alice", "f");
      // alice.2 is the snapshot found under snap/a/c; its copy is the top-level f, holding "two".
      opened = findSnapshotPath(roots, "alice", "f", "alice.2");
    }));
    if (got.ok()) {
      sawWhole = true;
      EXPECT_EQ(describe(got.value(), t.str()), describe(whole.value(), t.str())) << spare;
    } else {
      sawShort = true;
      EXPECT_EQ(got.error().sysErrno, EMFILE) << spare;
      // The message names the path the walk was on when it ran short.
      EXPECT_TRUE(got.error().message.starts_with("walk " + t.str() + "/")) << got.error().message;
      EXPECT_TRUE(got.error().message.ends_with(": too many open files")) << got.error().message;
    }
    if (!opened.ok()) {
      EXPECT_EQ(opened.error().sysErrno, EMFILE) << spare;
    } else {
      // One descriptor more than the walk: kept for the caller, or reopened for reading.
      ASSERT_TRUE(opened.value().has_value()) << spare;
      if (opened.value()->openErr == 0) {
        // With openErr 0, the descriptor holds alice.2's copy.
        EXPECT_EQ(test::readFd(opened.value()->fd.get()), "two") << spare;
      } else {
        EXPECT_EQ(opened.value()->openErr, EMFILE) << spare;
      }
    }
  }
  EXPECT_TRUE(sawShort);
  EXPECT_TRUE(sawWhole);
}

// A FaultyOs whose faults strike the helpers of a walk: calls of the test's own thread never count,
// and fail only once a helper's did when the shortage stays. Until a helper has made a call (or,
// with a fault that can strike, failed one), the test's thread waits a little in each call, so
// the helpers surely take part.
class HelperOs : public test::FaultyOs {
 public:
  // after is handed on to FaultyOs. canFail_ is false only for the largest int, the value the
  // no-fault constructor passes. wait is off by default only when set so.
  HelperOs(Call call, int err, int after, bool staysShort, bool wait = true)
      : FaultyOs(call, err, after),
        call_(call),
        staysShort_(staysShort),
        wait_(wait),
        canFail_(after != std::numeric_limits<int>::max()) {}
  // No faults at all.
  explicit HelperOs(bool wait)
      : HelperOs(Call::openAt, EMFILE, std::numeric_limits<int>::max(), false, wait) {}

  // Counts the calls made by threads other than the one that built this object.
  int helperCalls() const { return helperCalls_.load(); }

 protected:
  // Decides whether the call c fails. The caller's thread first sleeps 1 ms per call, at most 5000
  // times in all, while waiting: until a helper has failed a call when faults can strike, or else
  // until a helper has made any call. It then fails only when staysShort is set, c is the faulted
  // call and a helper has already failed. Helper calls are counted and go to FaultyOs::hit, and
  // the first failure there sets failedOne_.
  bool hit(Call c) override {
    if (std::this_thread::get_id() == caller_) {
      const bool waiting = canFail_ ? !failedOne_.load() : helperCalls_.load() == 0;
      if (wait_ && waiting && waits_++ < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return staysShort_ && c == call_ && failedOne_.load();
    }
    helperCalls_.fetch_add(1);
    // Only helper calls reach FaultyOs::hit, so only they advance its count toward the fault.
    if (!FaultyOs::hit(c)) return false;
    failedOne_.store(true);
    return true;
  }

 private:
  // Captured at construction, so a HelperOs must be built on the thread that calls scanSnapshots.
  const std::thread::id caller_ = std::this_thread::get_id();
  const Call call_;
  const bool staysShort_;
  const bool wait_;
  const bool canFail_;
  // Atomic because helpers and the caller's thread read and write it at the same time.
  std::atomic<int> helperCalls_{0};
  std::atomic<bool> failedOne_{false};
  int waits_ = 0;  // the test's thread alone
};

// Many directories with the walk's awkward cases among them: wide grouping levels, a chain deeper
// than the descriptors a walk keeps open with snapshots on every level, the same snapshot name in
// many places, a match nested in a match, another user's names (alice.b has a live home), links
// and files named like snapshots, and an empty directory. Returns its roots, without helpers.
Roots buildWideTree(const fs::path& base) {
  const fs::path snap = base / "snap";
  fs::create_directories(base / "mnt/home/alice.b");
  long n = 0;
  for (int g = 0; g < 6; ++g) {
    for (int h = 0; h < 8; ++h) {
      const fs::path d = snap / ("g" + std::to_string(g)) / ("h" + std::to_string(h));
      // Twelve entries per level, each two directories deep and holding no match, make the
      // grouping levels wide.
      for (int k = 0; k < 12; ++k) fs::create_directories(d / ("e" + std::to_string(k)) / "x/y");
      const std::string tag = std::to_string(g) + "." + std::to_string(h);
      // Each level's own snapshot, alice.<g>.<h>, has a home copy holding its tag, for example
      // "0.0".
      test::writeFile(d / ("alice." + tag) / "home/f", tag, 1700000000, ++n);
      // Every level has an alice.dup with only a top copy, so that name appears 48 times.
      test::writeFile(d / "alice.dup/f", "dup " + tag, 1700000000, ++n);
      // alice.b has a live home, so alice.b.1 is another user's and gives no record for alice.
      test::writeFile(d / "e3/alice.b.1/home/f", "bob's", 1700000000, ++n);
      // alice.9 matches and has no copy, so the alice.2 inside it is never visited.
      test::writeFile(d / "e5/x/alice.9/alice.2/home/f", "nested", 1700000000, ++n);
      test::writeFile(d / "e7/x/y/alice.0/f", "deep " + tag, 1700000000, ++n);
      // A symlink to a snapshot directory, which must be neither matched nor entered.
      fs::create_directory_symlink(d / ("alice." + tag), d / "alice.link");
      // A file named like a snapshot, which must not match.
      test::writeFile(d / "alice.file", "a file", 1700000000, ++n);
    }
  }
  // Under g3, 45 nested levels each hold a snapshot and a side/z branch. Together with the 48
  // levels above, each giving three records (its own snapshot, alice.dup and the deep alice.0),
  // that makes 6 × 8 × 3 + 45 = 189 records.
  fs::path deep = snap / "g3/deep";
  for (int i = 0; i < 45; ++i) {
    deep /= "d" + std::to_string(i);
    test::writeFile(deep / ("alice.d" + std::to_string(i)) / "home/f", "d", 1700000000, ++n);
    fs::create_directories(deep / "side/z");
  }
  fs::create_directories(snap / "g1/empty");
  Roots roots{(base / "mnt").string(), snap.string()};
  // With no helpers, the first scan of each test runs on one thread and gives the baseline.
  roots.walkHelpers = nullptr;
  return roots;
}

TEST(snapshotsScan, HelpersGiveTheRecordsOfOneThread) {
  const test::TempDir t;
  Roots roots = buildWideTree(t.path());
  const auto alone = scanSnapshots(roots, "alice", "f");
  ASSERT_TRUE(alone.ok()) << alone.error().message;
  const std::vector<std::string> want = describe(alone.value(), t.str());
  ASSERT_EQ(want.size(), 6U * 8 * 3 + 45);
  // g0 and h0 sort first, so the first alice.dup copy in walk order is the one in g0/h0.
  const std::string firstDup = test::snapshotPath(roots, "alice", "f", "alice.dup");
  ASSERT_EQ(firstDup, t.str() + "/snap/g0/h0/alice.dup/f");
  for (const unsigned helpers : {0U, 1U, 2U, 3U, 7U}) {
    // Three rounds per helper count, because the threads can interleave differently on each run.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << helpers << " helpers, round " << round);
      ThreadBudget budget(helpers);
      // Waits only when helpers exist; with none, the caller's thread would only sleep through its
      // 5000 waits.
      HelperOs os(helpers != 0);
      roots.walkHelpers = &budget;
      roots.os = &os;
      const auto got = scanSnapshots(roots, "alice", "f");
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(describe(got.value(), t.str()), want);
      for (std::size_t i = 0; i < got.value().size() && i < alone.value().size(); ++i) {
        // Compares times as well, which describe leaves out, so every record comes from the same
        // file as the one-thread walk.
        EXPECT_EQ(got.value()[i].ModTime, alone.value()[i].ModTime) << i;
      }
      if (helpers != 0) {
        EXPECT_GT(os.helperCalls(), 0);
      }
      // The copy kept open is the first in walk order, whichever thread found it.
      const auto opened = findSnapshotPath(roots, "alice", "f", "alice.dup");
      ASSERT_TRUE(opened.ok() && opened.value().has_value());
      EXPECT_EQ(opened.value()->path, firstDup);
      EXPECT_EQ(test::readFd(opened.value()->fd.get()), "dup 0.0");
      // Every helper is given back.
      EXPECT_EQ(budget.take(helpers + 1), helpers);
    }
  }
}

TEST(snapshotsScan, ShortageInAHelper) {
  // A helper that runs short never shortens the list: the walk is made again without helpers,
  // and when the process stays short, that is the walk's error.
  const test::TempDir t;
  Roots roots = buildWideTree(t.path());
  const auto alone = scanSnapshots(roots, "alice", "f");
  ASSERT_TRUE(alone.ok());
  const std::vector<std::string> want = describe(alone.value(), t.str());
  using Call = test::FaultyOs::Call;
  const struct {
    Call call;
    int err;
  } faults[] = {{Call::openAt, EMFILE}, {Call::openBeneath, ENFILE}, {Call::readDirectory, ENOMEM}};
  for (const auto& f : faults) {
    // The fault strikes at a helper's first call, after a few calls, or well into the walk.
    for (const int after : {0, 7, 150}) {
      for (const unsigned helpers : {1U, 3U}) {
        for (const bool staysShort : {false, true}) {
          SCOPED_TRACE(testing::Message() << "errno " << f.err << " after " << after << ", "
                                          << helpers << " helpers, stays short " << staysShort);
          ThreadBudget budget(helpers);
          // With staysShort, the caller's thread also fails the same call once a helper has,
          // standing for a process that stays short.
          HelperOs os(f.call, f.err, after, staysShort);
          roots.walkHelpers = &budget;
          roots.os = &os;
          const auto got = scanSnapshots(roots, "alice", "f");
          // The lookup goes through the same OS, so it must fail with the same errno or find the
          // same first copy.
          const auto opened = findSnapshotPath(roots, "alice", "f", "alice.dup");
          if (staysShort) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().sysErrno, f.err) << got.error().message;
            EXPECT_TRUE(got.error().message.starts_with("walk " + t.str() + "/"))
                << got.error().message;
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error().sysErrno, f.err);
          } else {
            ASSERT_TRUE(got.ok()) << got.error().message;
            EXPECT_EQ(describe(got.value(), t.str()), want);
            ASSERT_TRUE(opened.ok() && opened.value().has_value());
            EXPECT_EQ(opened.value()->path, t.str() + "/snap/g0/h0/alice.dup/f");
          }
          // Helpers are given back even when the walk fails.
          EXPECT_EQ(budget.take(helpers + 1), helpers);
        }
      }
    }
  }
}

TEST(snapshotsScan, HelperCannotOpenWhatItIsHanded) {
  // A helper opens a handed-over directory again by its path, from the root. When that fails
  // (here the root itself, refused), the walk is made again by the request's thread alone: the
  // list stays whole and the kept copy the first.
  const test::TempDir t;
  Roots roots = buildWideTree(t.path());
  const auto alone = scanSnapshots(roots, "alice", "f");
  ASSERT_TRUE(alone.ok());
  const std::vector<std::string> want = describe(alone.value(), t.str());
  for (const unsigned helpers : {1U, 3U}) {
    SCOPED_TRACE(testing::Message() << helpers << " helpers");
    ThreadBudget budget(helpers);
    // Every helper's openPath fails with EACCES, which is not a shortage, so the walk must finish
    // without helpers.
    HelperOs os(test::FaultyOs::Call::openPath, EACCES, 0, false);
    roots.walkHelpers = &budget;
    roots.os = &os;
    const auto got = scanSnapshots(roots, "alice", "f");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(describe(got.value(), t.str()), want);
    // Helpers did take part before the walk was made again.
    EXPECT_GT(os.helperCalls(), 0);
    const auto opened = findSnapshotPath(roots, "alice", "f", "alice.dup");
    ASSERT_TRUE(opened.ok() && opened.value().has_value());
    EXPECT_EQ(opened.value()->path, t.str() + "/snap/g0/h0/alice.dup/f");
    EXPECT_EQ(budget.take(helpers + 1), helpers);
  }
}

TEST(snapshotsFind, MissingRootFindsNothing) {
  const Roots roots{"/nonexistent/mnt", "/nonexistent/snap"};
  // A missing snapshot root gives "" for a lookup and an empty list for a scan, not an error.
  EXPECT_EQ(test::snapshotPath(roots, "u1", "f", "u1.1"), "");
  auto got = scanSnapshots(roots, "u1", "f");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().empty());
}

TEST(snapshotsScan, InjectedFaults) {
  // Whether the process ran short decides: then the walk is an error, never a shorter list;
  // anything else passes over what it could not look at.
  using Call = test::FaultyOs::Call;
  const test::TempDir tmp;
  Roots roots;
  roots.mountRoot = tmp.str() + "/mnt";
  roots.snapshotRoot = tmp.str() + "/snap";
  // Two snapshots, each with a home copy, so a fault can strike the first or the second.
  test::writeFile(roots.snapshotRoot + "/u1.1/home/f", "one", 1600000000);
  test::writeFile(roots.snapshotRoot + "/u1.2/home/f", "two", 1600000100);
  struct {
    const char* name;
    test::FaultyOs os;
    int err;  // 0: the walk succeeds
    std::size_t found;
  } cases[] = {
      {"ENFILE opening the root", {Call::openPath, ENFILE}, ENFILE, 0},
      {"EMFILE opening a snapshot", {Call::openAt, EMFILE, 1}, EMFILE, 0},
      {"ENOMEM probing for the copy", {Call::openBeneath, ENOMEM}, ENOMEM, 0},
      {"EIO listing the root", {Call::readDirectory, EIO}, 0, 0},
      {"EACCES opening the second snapshot", {Call::openAt, EACCES, 1}, 0, 1},
      {"EIO probing for the copy", {Call::openBeneath, EIO, 1}, 0, 1},
  };
  // A non-const reference lets the address of each case's FaultyOs be stored in roots.os.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    roots.os = &c.os;
    const auto r = scanSnapshots(roots, "u1", "f");
    if (c.err != 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().sysErrno, c.err) << r.error().message;
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // EIO while listing the root leaves nothing to visit, so the walk succeeds with no records.
      EXPECT_EQ(r.value().size(), c.found);
    }
  }
}

}  // namespace
}  // namespace tidefold
