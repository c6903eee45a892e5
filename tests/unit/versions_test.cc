/*
 * Tests how the version history of one file is built from snapshot copies and the live file. It
 * covers ordering by snapshot name with the newest first, dropping a copy whose time and size
 * match its predecessor, when a "Current (Now)" entry appears, and the size, kind and binary rules
 * that decide whether diff runs. It also covers the failure text shown when diff cannot start,
 * timestamp text, download links and JSON output. The History fixture writes copies and the live
 * file with chosen times, then run hands them to test::wholeHistory with one DiffRunner. Some
 * tests use scanSnapshots so that file kinds come from the scan.
 */
#include "history/versions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/constants.h"
#include "base/os.h"
#include "base/path.h"
#include "base/url.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Builds a FileTime. nsec is narrowed to 32 bits, which holds every value below one second.
FileTime at(std::int64_t sec, long nsec = 0) {
  return FileTime{sec, static_cast<std::int32_t>(nsec)};
}

// Removes base/level (a tree too deep for paths) one level at a time.
void removeTree(int dirFd) {
  // Lists the directory through "." relative to its descriptor, so the long path is never spelled
  // out.
  auto listFd = openAt(dirFd, ".", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(listFd.ok());
  DirListing listing;
  // A value from read marks a failure, so an empty optional means the listing is complete.
  ASSERT_FALSE(listing.read(listFd.value().get()).has_value());
  for (const auto& e : listing.entries()) {
    const char* name = listing.name(e);
    if (e.kind == FileKind::directory) {
      // O_NOFOLLOW makes the open fail rather than follow a link, which keeps the walk inside this
      // tree.
      auto sub = openAt(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
      ASSERT_TRUE(sub.ok());
      removeTree(sub.value().get());
    }
    // Children are emptied first because AT_REMOVEDIR fails on a directory that still has entries.
    ASSERT_EQ(::unlinkat(dirFd, name, e.kind == FileKind::directory ? AT_REMOVEDIR : 0), 0) << name;
  }
}

// Opens base by path, which must still be short enough. It then opens the level below by
// descriptor, empties that level, and removes the level itself last.
void removeDeep(const std::string& base, const std::string& level) {
  auto fd = openPath(base, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  auto sub = openAt(fd.value().get(), level.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(sub.ok());
  removeTree(sub.value().get());
  ASSERT_EQ(::unlinkat(fd.value().get(), level.c_str(), AT_REMOVEDIR), 0);
}

std::vector<std::string> names(const std::vector<VersionInfo>& h) {
  std::vector<std::string> out;
  out.reserve(h.size());
  for (const auto& v : h) out.push_back(v.Snapshot);
  return out;
}

// A home below mnt/home/u1 and snapshot copies below snap/<name>/home.
class History : public ::testing::Test {
 protected:
  std::string home() const { return tmp.str() + "/mnt/home/u1"; }
  std::string livePath(const std::string& rel = "f.txt") const { return home() + "/" + rel; }

  // Writes content at snap/<name>/home/<rel> with the given modification time. It returns the
  // snapFile a scan would report for it, with the size taken from the content and the kind
  // regular.
  snapFile copy(const std::string& name, std::string_view content, std::int64_t sec, long nsec = 0,
                const std::string& rel = "f.txt") {
    const std::string path = tmp.str() + "/snap/" + name + "/home/" + rel;
    test::writeFile(path, content, sec, nsec);
    return snapFile{path, name, at(sec, nsec), static_cast<std::int64_t>(content.size()),
                    FileKind::regular};
  }

  void live(std::string_view content, std::int64_t sec, long nsec = 0,
            const std::string& rel = "f.txt") {
    test::writeFile(livePath(rel), content, sec, nsec);
  }

  // Creates the home first, so every case has one even when no live file was written. On failure
  // it records the error and returns an empty history, so later size checks fail instead of
  // reading a bad result.
  std::vector<VersionInfo> run(std::vector<snapFile> snaps, const std::string& rel = "f.txt") {
    fs::create_directories(home());
    auto r = test::wholeHistory(livePath(rel), snaps, rel, home(), runner);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<VersionInfo>{};
  }

  test::TempDir tmp;
  DiffRunner runner;
};

// First row traced: the names sort as a, b, c, d. b matches a in time and size, so it is dropped.
// c differs. d matches a but follows c, so it stays, giving d, c, a newest first. The second row
// shows that content is not compared when time and size agree. The last row orders by name bytes,
// not by time: u1.10 sorts before u1.9, and B before a.
TEST_F(History, OrderAndDeDuplication) {
  const struct {
    const char* name;
    std::vector<std::tuple<std::string, std::int64_t, long, std::string>> copies;  // name,s,ns,data
    std::vector<std::string> want;                                                 // newest first
  } cases[] = {
      {"A,B,C,D: B equals A, D equals A but follows C",
       {{"u1.d", 100, 5, "s1"},
        {"u1.b", 100, 5, "s1"},
        {"u1.a", 100, 5, "s1"},
        {"u1.c", 200, 0, "s22"}},
       {"u1.d", "u1.c", "u1.a"}},
      {"same time and size, other content: only the first stays",
       {{"u1.2", 100, 0, "bbb"}, {"u1.1", 100, 0, "aaa"}},
       {"u1.1"}},
      {"one nanosecond apart: both stay",
       {{"u1.1", 100, 0, "aaa"}, {"u1.2", 100, 1, "aaa"}},
       {"u1.2", "u1.1"}},
      {"byte order: 10 before 9, B before a, prefix first",
       {{"u1.9", 1, 0, "a"},
        {"u1.a", 2, 0, "b"},
        {"u1.10", 3, 0, "c"},
        {"u1.B", 4, 0, "d"},
        {"u1.", 5, 0, "e"},
        {"u1.\xC3\xA9", 6, 0, "f"}},
       {"u1.\xC3\xA9", "u1.a", "u1.B", "u1.9", "u1.10", "u1."}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::vector<snapFile> snaps;
    for (const auto& [name, sec, nsec, data] : c.copies) {
      const std::string path = dir.str() + "/" + name;
      test::writeFile(path, data, sec, nsec);
      snaps.push_back(
          {path, name, at(sec, nsec), static_cast<std::int64_t>(data.size()), FileKind::regular});
    }
    const auto h = run(snaps);
    EXPECT_EQ(names(h), c.want) << c.name;
    ASSERT_FALSE(h.empty());
    // Only the oldest kept entry is marked initial.
    EXPECT_TRUE(h.back().IsInitial) << c.name;
    for (std::size_t i = 0; i + 1 < h.size(); ++i) EXPECT_FALSE(h[i].IsInitial) << c.name;
  }
}

// A live file alone gives no history at all; a live entry needs at least one copy.
TEST_F(History, NoCopiesMeansEmptyEvenWithLiveFile) {
  live("here\n", 100);
  EXPECT_TRUE(run({}).empty());
}

// The copy u1.1 holds "v1\n" at 100 s plus 7 ns. When time and size are equal, no live entry
// appears. A later time with the same content gets the metadata placeholder. A link to a file
// outside the home is left out, while links inside it, relative or absolute, are compared through
// their target.
TEST_F(History, LiveEntry) {
  const std::string outside = tmp.str() + "/outside.txt";
  test::writeFile(outside, "secret, longer than the copy\n", 500);
  const struct {
    const char* name;
    std::function<void()> setup;
    bool wantLive;
    std::string wantDiffPart;  // in the live entry's diff
  } cases[] = {
      {"equal time and size", [&] { live("v1\n", 100, 7); }, false, ""},
      {"other size", [&] { live("v1\nv2\n", 100, 7); }, true, "\n v1\n+v2\n"},
      {"touched only", [&] { live("v1\n", 300); }, true, "[Metadata Update Only]"},
      {"deleted", [] {}, false, ""},
      {"link leading out of the home", [&] { fs::create_symlink(outside, livePath()); }, false, ""},
      {"relative link inside the home",
       [&] {
         live("v1\nv3\n", 300, 0, "real.txt");
         fs::create_symlink("real.txt", livePath());
       },
       true, "\n v1\n+v3\n"},
      {"absolute link inside the home",
       [&] {
         live("v1\nv4\n", 300, 0, "real.txt");
         fs::create_symlink(home() + "/real.txt", livePath());
       },
       true, "\n v1\n+v4\n"},
      {"a directory: listed, not compared", [&] { fs::create_directories(livePath() + "/sub"); },
       true, ""},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty home, so links and files from the previous row are gone.
    fs::remove_all(home());
    fs::create_directories(home());
    const snapFile first = copy("u1.1", "v1\n", 100, 7);
    c.setup();
    const auto h = run({first});
    ASSERT_EQ(h.size(), c.wantLive ? 2U : 1U) << c.name;
    EXPECT_EQ(h.back().Snapshot, "u1.1") << c.name;
    EXPECT_TRUE(h.back().IsInitial) << c.name;
    // Whatever the live side holds, the oldest entry's diff starts with a /dev/null header.
    EXPECT_EQ(h.back().Diff.rfind("--- /dev/null\t", 0), 0U) << c.name << h.back().Diff;
    if (!c.wantLive) continue;
    EXPECT_EQ(h[0].Snapshot, "Current (Now)") << c.name;
    EXPECT_FALSE(h[0].IsInitial) << c.name;
    if (c.wantDiffPart.empty()) {
      EXPECT_EQ(h[0].Diff, "") << c.name;
    } else {
      EXPECT_NE(h[0].Diff.find(c.wantDiffPart), std::string::npos) << c.name << h[0].Diff;
    }
    if (c.wantDiffPart.front() == '\n') {
      // For text diffs, the headers name the copy's path first and the live path second, using the
      // link path itself rather than its target.
      EXPECT_EQ(h[0].Diff.rfind("--- " + first.FullPath + "\t", 0), 0U) << c.name;
      EXPECT_NE(h[0].Diff.find("\n+++ " + livePath() + "\t"), std::string::npos) << c.name;
    }
  }
}

// Exactly 1 MiB is still diffed. One byte more is marked too large with no diff, and the small
// version after it is still compared with that too-large copy.
TEST_F(History, SizeLimits) {
  const std::string exact(1048576, 'a');
  const std::string over = std::string(1048576, 'a') + "b";
  const auto h = run({copy("u1.1", exact, 1), copy("u1.2", over, 2), copy("u1.3", "small\n", 3)});
  ASSERT_EQ(names(h), (std::vector<std::string>{"u1.3", "u1.2", "u1.1"}));
  EXPECT_FALSE(h[2].IsTooLarge);
  EXPECT_EQ(h[2].Size, 1048576);
  EXPECT_EQ(h[2].Diff.rfind("--- /dev/null", 0), 0U);
  EXPECT_TRUE(h[1].IsTooLarge);
  EXPECT_EQ(h[1].Diff, "");
  // The small version is compared with its too-large predecessor.
  EXPECT_FALSE(h[0].IsTooLarge);
  EXPECT_NE(h[0].Diff.find("+small\n"), std::string::npos);

  // A predecessor above 64 MiB is not compared; up to 64 MiB it is.
  for (const std::int64_t predSize : {diffPredecessorLimit, diffPredecessorLimit + 1}) {
    test::TempDir dir;
    const std::string big = dir.str() + "/big.txt";
    const std::string small = dir.str() + "/small.txt";
    test::writeFile(big, "");
    // truncate grows the empty file to predSize without writing its bytes.
    ASSERT_EQ(::truncate(big.c_str(), predSize), 0);
    test::writeFile(small, "x\n", 2);
    std::vector<snapFile> snaps = {{big, "u1.1", at(1), predSize, FileKind::regular},
                                   {small, "u1.2", at(2), 2, FileKind::regular}};
    const auto g = run(snaps);
    ASSERT_EQ(g.size(), 2U);
    // The limit is inclusive: a predecessor of exactly diffPredecessorLimit bytes is compared, and
    // the newer version is not marked too large.
    const bool compared = predSize <= diffPredecessorLimit;
    EXPECT_EQ(g[0].IsTooLarge, !compared) << predSize;
    EXPECT_EQ(g[0].Diff.find("+x\n") != std::string::npos, compared) << predSize;
    // The big oldest copy is itself above the per-version limit in both rounds.
    EXPECT_TRUE(g[1].IsTooLarge);
  }
}

// All three contents are short text, so IsBinary comes from the upper-case .PNG name. A missing
// mark file shows that no diff process was started.
TEST_F(History, BinaryVersionsRunNoDiff) {
  // A diff on PATH that leaves a mark when run.
  const std::string bin = tmp.str() + "/bin";
  test::writeFile(bin + "/diff", "#!/bin/sh\necho ran > " + bin + "/mark\n");
  ASSERT_EQ(chmod((bin + "/diff").c_str(), 0755), 0);
  const std::string oldPath = std::getenv("PATH");
  // Only the script's directory is on PATH. PATH is restored before the assertions, so a failing
  // ASSERT cannot leave it changed.
  setenv("PATH", bin.c_str(), 1);
  live("v3", 300, 0, "p.PNG");
  const auto h =
      run({copy("u1.1", "v1", 100, 0, "p.PNG"), copy("u1.2", "v22", 200, 0, "p.PNG")}, "p.PNG");
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(h.size(), 3U);
  for (const auto& v : h) {
    EXPECT_TRUE(v.IsBinary);
    EXPECT_EQ(v.Diff, "");
  }
  EXPECT_FALSE(fs::exists(bin + "/mark"));
}

// Both copies are empty and differ only in time, so the newer one gets the metadata placeholder.
TEST_F(History, EmptyOldestAndMetadataOnly) {
  const auto h = run({copy("u1.1", "", 100), copy("u1.2", "", 200)});
  ASSERT_EQ(h.size(), 2U);
  EXPECT_EQ(h[1].Diff, "");  // /dev/null against an empty file: nothing, and no placeholder
  EXPECT_EQ(h[0].Diff, "[Metadata Update Only]");
}

// PATH names a directory with no diff in it, so every spawn fails. The history still builds, and
// each compared version carries the failure text.
TEST_F(History, NoDiffOnPath) {
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", tmp.str().c_str(), 1);
  testing::internal::CaptureStderr();
  const auto h = run({copy("u1.1", "a\n", 100), copy("u1.2", "b\n", 200)});
  const std::string log = testing::internal::GetCapturedStderr();
  // The .bin run comes after stderr capture ends. Its versions are binary, so no spawn is tried
  // and the diffs stay empty rather than showing the failure.
  live("c\n", 300, 0, "f.bin");
  const auto b =
      run({copy("u1.1", "a\n", 100, 0, "f.bin"), copy("u1.2", "bb\n", 200, 0, "f.bin")}, "f.bin");
  setenv("PATH", oldPath.c_str(), 1);
  // A failure, not an unchanged file: every compared version says so, and one line is logged.
  ASSERT_EQ(h.size(), 2U);
  EXPECT_EQ(h[1].Diff, "[Diff unavailable: no such file or directory]");
  EXPECT_EQ(h[0].Diff, "[Diff unavailable: no such file or directory]");
  EXPECT_EQ(log, "spawn diff: no such file or directory\n");
  ASSERT_EQ(b.size(), 3U);
  for (const auto& v : b) EXPECT_EQ(v.Diff, "");
}

// u1.2 and the live file are FIFOs. A version whose own file or predecessor is not a regular file
// gets an empty diff, and none of them is marked too large.
TEST_F(History, NonRegularVersionsAreListedNeverCompared) {
  copy("u1.1", "a\n", 100);
  const std::string fifoPath = tmp.str() + "/snap/u1.2/home/f.txt";
  fs::create_directories(fs::path(fifoPath).parent_path());
  ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0644), 0);
  copy("u1.3", "c\n", 300);
  fs::create_directories(home());
  ASSERT_EQ(::mkfifo(livePath().c_str(), 0644), 0);  // the live file, too
  // The kinds are the ones the walk's probes found.
  auto scanned = scanSnapshots(Roots{tmp.str() + "/mnt", tmp.str() + "/snap"}, "u1", "f.txt");
  ASSERT_TRUE(scanned.ok());
  const auto h = run(scanned.value());
  ASSERT_EQ(names(h), (std::vector<std::string>{"Current (Now)", "u1.3", "u1.2", "u1.1"}));
  EXPECT_EQ(h[0].Diff, "");  // live FIFO
  EXPECT_EQ(h[1].Diff, "");  // its predecessor is the FIFO
  EXPECT_EQ(h[2].Diff, "");
  EXPECT_NE(h[3].Diff.find("+a\n"), std::string::npos);
  for (const auto& v : h) EXPECT_FALSE(v.IsTooLarge);
}

// Each of the 24 copies adds one line to the previous one. Even with several diffs running at
// once, every result must belong to its own pair of copies.
TEST_F(History, EveryVersionGetsItsOwnDiff) {
  // Enough versions that several diff processes run at once.
  std::vector<snapFile> snaps;
  std::string content;
  for (int i = 0; i < 24; ++i) {
    content += "line " + std::to_string(i) + "\n";
    char name[16];
    std::snprintf(name, sizeof name, "u1.%02d", i);
    snaps.push_back(copy(name, content, 1000 + i));
  }
  const auto h = run(snaps);
  ASSERT_EQ(h.size(), 24U);
  for (std::size_t k = 0; k < h.size(); ++k) {
    // History is newest first, so index k holds copy 23 - k.
    const int i = 23 - static_cast<int>(k);
    char name[16];
    std::snprintf(name, sizeof name, "u1.%02d", i);
    EXPECT_EQ(h[k].Snapshot, name);
    EXPECT_EQ(h[k].Size, snaps[i].Size);
    const std::string added = "\n+line " + std::to_string(i) + "\n";
    EXPECT_NE(h[k].Diff.find(added), std::string::npos) << h[k].Diff;
    // The first copy is compared against /dev/null, and every other copy against the one just
    // before it.
    const std::string prevPath = i == 0 ? "/dev/null" : snaps[i - 1].FullPath;
    EXPECT_EQ(h[k].Diff.rfind("--- " + prevPath + "\t", 0), 0U) << h[k].Diff;
  }
}

TEST_F(History, Timestamps) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "XST-5:30", 1);  // UTC+05:30
  tzset();
  const struct {
    std::int64_t sec;
    long nsec;
    const char* want;
  } cases[] = {
      {1709456707 - 19800, 999999999, "2024-03-03 09:05:07"},  // fraction dropped, not rounded
      {0, 0, "1970-01-01 05:30:00"},
      {-1, 500000000, "1970-01-01 05:29:59"},  // half a second before 1970: floored
      {-86400L * 365, 0, "1969-01-01 05:30:00"},
      // Beyond what nanoseconds in 64 bits can hold.
      {10413792000 - 19800, 0, "2300-01-01 00:00:00"},
      {-11676096000 - 19800, 999999999, "1600-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    std::vector<snapFile> snaps = {{tmp.str() + "/none.png", "u1.1", at(c.sec, c.nsec), 1}};
    const auto h = run(snaps, "none.png");
    ASSERT_EQ(h.size(), 1U);
    EXPECT_EQ(h[0].Timestamp, c.want) << c.sec;
  }
  // TZ is put back, or removed if it was unset, and tzset rereads it so later tests see the usual
  // zone.
  if (oldTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Copies dated beyond both ends of a 64-bit nanosecond count, from the disk through the walk:
// the right text, no overflow, and no two times taken for one.
TEST(HistoryTimes, BeyondBothEndsOfTheNanosecondRange) {
  // ext4 clamps times before 1901; tmpfs keeps them.
  const test::ScopedEnv tmpdir("TMPDIR", fs::is_directory("/dev/shm") ? "/dev/shm" : nullptr);
  // UTC0 makes the printed times and the +0000 offset in diff headers the same on every machine.
  const test::ScopedEnv tz("TZ", "UTC0");
  const test::TempDir tmp;
  const std::int64_t y1600 = -11676096000;
  const std::int64_t y2300 = 10413792000;
  const struct {
    const char* name;
    std::int64_t sec;
    long nsec;
  } copies[] = {
      {"u1.1", y1600, 0},
      // 2^64 ns later: the same instant to a wrapping nanosecond count.
      {"u1.2", y1600 + 18446744073, 709551616},
      {"u1.3", y2300, 5},
      {"u1.4", y2300, 5},  // equal to u1.3: dropped
  };
  for (const auto& c : copies) {
    const std::string p = tmp.str() + "/snap/" + c.name + "/home/f.txt";
    test::writeFile(p, std::string("v") + c.name + "\n");
    // Access and modification time are both set to the same instant.
    const timespec ts[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // A file system that clamps the time cannot run this test, so the test is skipped rather than
    // failed.
    if (st.st_mtim.tv_sec != c.sec) GTEST_SKIP() << "the file system cannot hold " << c.sec;
  }
  const Roots roots{tmp.str() + "/mnt", tmp.str() + "/snap"};
  auto scanned = scanSnapshots(roots, "u1", "f.txt");
  ASSERT_TRUE(scanned.ok());
  DiffRunner runner;
  auto r = test::wholeHistory(tmp.str() + "/mnt/home/u1/f.txt", scanned.value(), "f.txt",
                              tmp.str() + "/mnt/home/u1", runner);
  ASSERT_TRUE(r.ok());
  const auto& h = r.value();
  // There are three entries, not two. u1.2 survives next to u1.1, so the times were compared
  // without wrapping, and it shows its own date.
  ASSERT_EQ(names(h), (std::vector<std::string>{"u1.3", "u1.2", "u1.1"}));
  EXPECT_EQ(h[0].Timestamp, "2300-01-01 00:00:00");
  EXPECT_EQ(h[1].Timestamp, "2184-07-20 23:34:33");
  EXPECT_EQ(h[2].Timestamp, "1600-01-01 00:00:00");
  // The diff header of the oldest copy carries the full time, with nanoseconds and zone, even in
  // 1600.
  EXPECT_NE(h[2].Diff.find("+++ " + tmp.str() +
                           "/snap/u1.1/home/f.txt\t1600-01-01 00:00:00.000000000 +0000\n"),
            std::string::npos)
      << h[2].Diff;
}

// A FIFO whose path is longer than PATH_MAX is listed and never handed to diff: its kind comes
// from the probe that found it, not from a second look by path.
TEST(HistoryKinds, FifoAtAPathLongerThanPathMax) {
  const test::TempDir tmp;
  const std::string home = tmp.str() + "/mnt/home/u1";
  test::writeFile(tmp.str() + "/snap/u1.1/home/f.txt", "a\n", 100);
  test::writeFile(tmp.str() + "/snap/u1.3/home/f.txt", "c\n", 300);
  // snap/ddd.../ddd.../u1.2/home/f.txt, some 5000 bytes long, made one level at a time.
  const std::string level(200, 'd');
  // The tree is built through descriptors. Each mkdirat and openat takes one name, so no call sees
  // the full path.
  auto fd = openPath(tmp.str() + "/snap", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  UniqueFd dir = std::move(fd.value());
  std::string deep = tmp.str() + "/snap";
  // 25 levels of 200 bytes, plus separators, push the FIFO's path past 5000 bytes, above the 4096
  // checked below.
  std::vector<std::string> levels(25, level);
  levels.insert(levels.end(), {"u1.2", "home"});
  for (const std::string& name : levels) {
    ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0);
    dir.reset(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    deep += "/" + name;
  }
  ASSERT_EQ(::mkfifoat(dir.get(), "f.txt", 0644), 0);
  ASSERT_GT(deep.size(), 4096U);

  auto scanned = scanSnapshots(Roots{tmp.str() + "/mnt", tmp.str() + "/snap"}, "u1", "f.txt");
  ASSERT_TRUE(scanned.ok());
  DiffRunner runner;
  auto r = test::wholeHistory(home + "/f.txt", scanned.value(), "f.txt", home, runner);
  // The deep tree is removed before any assertion on the result can end the test early.
  removeDeep(tmp.str() + "/snap", level);
  ASSERT_TRUE(r.ok());
  const auto& h = r.value();
  ASSERT_EQ(names(h), (std::vector<std::string>{"u1.3", "u1.2", "u1.1"}));
  EXPECT_EQ(h[1].Diff, "");  // the FIFO
  EXPECT_EQ(h[0].Diff, "");  // its successor: the predecessor is no regular file
  EXPECT_NE(h[2].Diff.find("+a\n"), std::string::npos) << h[2].Diff;
}

// File and snapshot both go through queryEscape, so &, #, % and + cannot split or change the
// query. The live entry uses the escaped "Current (Now)" as its snapshot.
TEST_F(History, DownloadLinksNameExactlyTheVersion) {
  const struct {
    std::string rel;
    std::string snap;
    std::string want;
  } cases[] = {
      {"docs/a b.txt", "u1.1", "/api/download?file=docs%2Fa+b.txt&snapshot=u1.1"},
      {"a&b#c%d+e.txt", "u1.x&y#z%w+v (1)",
       "/api/download?file=a%26b%23c%25d%2Be.txt&snapshot=u1.x%26y%23z%25w%2Bv+%281%29"},
      {"快.txt", "u1.~-_.'", "/api/download?file=%E5%BF%AB.txt&snapshot=u1.~-_.%27"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home());
    // The live file differs from the copy in size and time, so a live entry with its own link is
    // listed.
    live("live, longer\n", 900, 0, c.rel);
    const auto h = run({copy(c.snap, "x\n", 100, 0, c.rel)}, c.rel);
    ASSERT_EQ(h.size(), 2U);
    EXPECT_EQ(h[1].DownloadUrl, c.want);
    const std::string liveWant =
        c.want.substr(0, c.want.find("&snapshot=")) + "&snapshot=Current+%28Now%29";
    EXPECT_EQ(h[0].DownloadUrl, liveWant);
    // The query decodes back to exactly this file and version.
    const std::string url = h[1].DownloadUrl;
    // Decoding the query part with QueryValues must give back the relative path and the snapshot
    // name byte for byte.
    const QueryValues q(url.substr(url.find('?') + 1));
    EXPECT_EQ(q.first("file").value_or(""), c.rel);
    EXPECT_EQ(q.first("snapshot").value_or(""), c.snap);
  }
}

// The history endpoint writes these elements between "[", "," and "]\n" (its tests check the
// array).
TEST(VersionJson, ExactElements) {
  // Fields follow VersionInfo order: snapshot, timestamp, size, diff, then three flags and the
  // link. The diff mixes characters that must be escaped, a line separator, and a byte that is not
  // valid UTF-8.
  VersionInfo live{"Current (Now)",
                   "2024-03-03 09:05:07",
                   12,
                   "<b> & \u2028 \xff\n",
                   false,
                   false,
                   false,
                   "/api/download?file=a&snapshot=b"};
  // An empty diff leaves the diff member out of the JSON entirely, as the second element shows.
  VersionInfo first{"u1.1", "2024-03-02 00:00:00", 0, "", true, true, true, "/x"};
  std::string out;
  appendVersionJson(out, live);
  out += ',';
  appendVersionJson(out, first);
  EXPECT_EQ(out,
            R"j({"snapshot":"Current (Now)","timestamp":"2024-03-03 09:05:07","size":12,)j"
            R"j("diff":"\u003cb\u003e \u0026 \u2028 \ufffd\n","is_binary":false,)j"
            R"j("is_too_large":false,"is_initial":false,)j"
            R"j("download_url":"/api/download?file=a\u0026snapshot=b"},)j"
            R"j({"snapshot":"u1.1","timestamp":"2024-03-02 00:00:00","size":0,"is_binary":true,)j"
            R"j("is_too_large":true,"is_initial":true,"download_url":"/x"})j");
}

}  // namespace
}  // namespace tidefold
