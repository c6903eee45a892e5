// The restore endpoint over small temp trees: the order of its refusals, the file names it is
// given, and what it does to the live file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "api/handlers.h"
#include "app/routes.h"
#include "history/diff_runner.h"
#include "support/faulty_os.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temp tree holding u1's live docs/a.txt under mountRoot/home/u1 and the
// same path in snapshot u1.1 under snapshotRoot/u1.1/home. The test expectations show a snapshot
// path mapping onto the user's live home.
class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() {
    roots.mountRoot = tmp.str() + "/mnt";
    roots.snapshotRoot = tmp.str() + "/snap";
    home = roots.mountRoot + "/home/u1";
    test::writeFile(home + "/docs/a.txt", "live now\n", 1700000000);
    test::writeFile(roots.snapshotRoot + "/u1.1/home/docs/a.txt", "snapshot one\n", 1600000000);
  }

  // Calls handleRestore directly, with no server in between. Empty uid or site leaves that header
  // out. The query names a file that does not exist anywhere, so restores that succeed show the
  // target is taken from the JSON body.
  http::ResponseWriter post(const std::string& body, const std::string& uid = "u1",
                            const std::string& method = "POST", const std::string& site = "") {
    http::Request req;
    req.method = method;
    req.path = "/api/restore";
    req.rawQuery = "file=ignored.txt";
    req.body = body;
    if (!uid.empty()) req.headers.set("X-QZ-User-ID", uid);
    if (!site.empty()) req.headers.set("Sec-Fetch-Site", site);
    http::ResponseWriter w;
    handleRestore(w, req, roots);
    return w;
  }

  // Values are spliced in without JSON escaping, so callers pass only names with no quotes or
  // backslashes.
  static std::string restoreBody(const std::string& file, const std::string& snap) {
    return R"({"target_file":")" + file + R"(","snapshot_name":")" + snap + R"("})";
  }

  // A failed stat yields 0, so a missing file compares as inode 0.
  static ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  test::TempDir tmp;
  Roots roots;
  std::string home;
};

// Each row is sent as it stands, so a row that breaks several rules shows which check runs first.
// The PUT row has no body, no user and a cross-site header, yet gets 405, so the method is checked
// first. An empty body with no user gets Invalid JSON, so parsing comes before the user header.
// Lowercase "post" is refused, so methods match case-sensitively. Sec-Fetch-Site values of
// cross-site, same-site and none are all refused.
TEST_F(RestoreTest, RefusalsComeInTheirOrder) {
  const std::string good = restoreBody("docs/a.txt", "u1.1");
  const struct {
    const char* method;
    std::string body;
    const char* uid;
    const char* site;
    int status;
    const char* reply;
  } cases[] = {
      {"GET", good, "u1", "", 405, "Method not allowed"},
      {"HEAD", good, "u1", "", 405, "Method not allowed"},
      {"post", good, "u1", "", 405, "Method not allowed"},
      {"PUT", "", "", "cross-site", 405, "Method not allowed"},
      {"POST", good, "u1", "cross-site", 403, "Cross-site request refused"},
      {"POST", good, "u1", "same-site", 403, "Cross-site request refused"},
      {"POST", good, "u1", "none", 403, "Cross-site request refused"},
      {"POST", "", "", "", 400, "Invalid JSON"},
      {"POST", "[1]", "u1", "", 400, "Invalid JSON"},
      {"POST", R"({"target_file": 5})", "u1", "", 400, "Invalid JSON"},
      {"POST", "{\"target_file\":\"" + std::string(restoreBodyLimit, 'a') + "\"}", "u1", "", 400,
       "Invalid JSON"},
      {"POST", "null", "u1", "", 400, "Missing file parameter"},
      {"POST", "{}", "u1", "", 400, "Missing file parameter"},
      {"POST", good, "", "", 400, "Missing X-QZ-User-ID"},
      {"POST", restoreBody("../u2/a.txt", "u1.1"), "u1", "", 400, "Invalid path"},
      {"POST", restoreBody("docs/a.txt", ""), "u1", "", 404, "Source snapshot not found"},
      {"POST", restoreBody("docs/a.txt", "u1.9"), "u1", "", 404, "Source snapshot not found"},
      {"POST", restoreBody("docs/b.txt", "u1.1"), "u1", "", 404, "Source snapshot not found"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.body = c.body;
    // The oversized row is restoreBodyLimit 'a's plus the JSON wrapper. It is cut to the limit
    // here and marked truncated, and the handler answers Invalid JSON rather than parsing a
    // prefix.
    if (req.body.size() > restoreBodyLimit) {
      // The server keeps no more than the route's limit and marks the rest as dropped.
      req.body.resize(restoreBodyLimit);
      req.bodyTruncated = true;
    }
    if (*c.uid != '\0') req.headers.set("X-QZ-User-ID", c.uid);
    if (*c.site != '\0') req.headers.set("Sec-Fetch-Site", c.site);
    http::ResponseWriter w;
    handleRestore(w, req, roots);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.body.substr(0, 60);
    EXPECT_EQ(w.body(), std::string("{\"error\":\"") + c.reply + "\"}\n") << c.body.substr(0, 60);
    // Error replies carry no Content-Type, while a success reply sets application/json.
    EXPECT_EQ(w.sentHeaders().find("Content-Type"), nullptr);
  }
  // No refusal touched the live file.
  EXPECT_EQ(test::readFile(home + "/docs/a.txt"), "live now\n");
}

// The 0640 mode is set first so the test can check the rewrite kept it. That mode is owner read
// and write plus group read.
TEST_F(RestoreTest, SuccessWritesTheLiveFileInPlace) {
  ::chmod((home + "/docs/a.txt").c_str(), 0640);
  const ino_t before = inode(home + "/docs/a.txt");
  const auto w = post(restoreBody("docs/a.txt", "u1.1"), "u1", "POST", "same-origin");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"status\":\"success\"}\n");
  EXPECT_EQ(*w.sentHeaders().find("Content-Type"), "application/json");
  EXPECT_EQ(test::readFile(home + "/docs/a.txt"), "snapshot one\n");
  // The inode is unchanged, so the bytes were written into the existing file rather than a new
  // file being renamed over it.
  EXPECT_EQ(inode(home + "/docs/a.txt"), before);
  EXPECT_EQ(fs::status(home + "/docs/a.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A shorter copy leaves no tail of the longer live file.
  test::writeFile(roots.snapshotRoot + "/u1.2/home/docs/a.txt", "2", 1650000000);
  // The one-byte copy over the nine-byte live file must leave exactly "2", so the file is
  // truncated to the copy's length.
  EXPECT_EQ(post(restoreBody("docs/a.txt", "u1.2")).status(), 200);
  EXPECT_EQ(test::readFile(home + "/docs/a.txt"), "2");
}

// These characters have special meaning in a query string. They arrive inside the JSON body, so
// they must reach the disk unchanged.
TEST_F(RestoreTest, TargetNamesAreTakenAsTheyStand) {
  for (const std::string name : {"a+b.txt", "100%.txt", "x&y.txt", "h#1;2.txt", "a b.txt"}) {
    test::writeFile(roots.snapshotRoot + "/u1.1/home/" + name, "snap " + name, 1600000000);
    test::writeFile(home + "/" + name, "live", 1700000000);
    EXPECT_EQ(post(restoreBody(name, "u1.1")).status(), 200) << name;
    EXPECT_EQ(test::readFile(home + "/" + name), "snap " + name) << name;
  }
  EXPECT_EQ(test::readFile(home + "/a b.txt"), "snap a b.txt");
  // A leading "/" names the same file; keys match without regard to case.
  test::writeFile(home + "/docs/a.txt", "changed", 1700000000);
  // "/docs/a.txt" resolves to the same file as "docs/a.txt". Mixed-case keys are accepted, and an
  // unknown key "x" is ignored.
  EXPECT_EQ(post(R"({"Target_File":"/docs/a.txt","SNAPSHOT_NAME":"u1.1","x":1})").status(), 200);
  EXPECT_EQ(test::readFile(home + "/docs/a.txt"), "snapshot one\n");
}

// The name "Current (Now)" makes the live file the source, so the restore succeeds and the
// contents stay "live now\n".
TEST_F(RestoreTest, TheLiveVersionAsSourceLeavesTheFileAlone) {
  const auto w = post(restoreBody("docs/a.txt", "Current (Now)"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(test::readFile(home + "/docs/a.txt"), "live now\n");
  // Through a link inside the home the source is the same file, too.
  fs::create_symlink("a.txt", home + "/docs/link.txt");
  test::writeFile(roots.snapshotRoot + "/u1.1/home/docs/link.txt", "other", 1600000000);
  // link.txt points at a.txt. With the live version as source, the snapshot's different link.txt
  // is not used and a.txt stays unchanged.
  EXPECT_EQ(post(restoreBody("docs/link.txt", "Current (Now)")).status(), 200);
  EXPECT_EQ(test::readFile(home + "/docs/a.txt"), "live now\n");
}

TEST_F(RestoreTest, ADeletedLiveFileIsCreatedAgainForTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  // The directory belongs to the user, not to the service (which runs here as root).
  const std::string docs = home + "/docs";
  ASSERT_EQ(::chown(docs.c_str(), 4321, 8765), 0);
  fs::remove(docs + "/a.txt");
  // A fixed umask keeps the 0644 expectation independent of the test runner's umask. The old value
  // is put back straight after the call.
  const mode_t old = ::umask(022);
  const auto w = post(restoreBody("docs/a.txt", "u1.1"));
  ::umask(old);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(test::readFile(docs + "/a.txt"), "snapshot one\n");
  struct stat st {};
  ASSERT_EQ(::stat((docs + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  // The recreated file takes the uid and gid of the directory, not those of the root process that
  // wrote it.
  EXPECT_EQ(st.st_uid, 4321U);
  EXPECT_EQ(st.st_gid, 8765U);

  // An existing file keeps its owner and mode.
  ASSERT_EQ(::chown((docs + "/a.txt").c_str(), 1111, 2222), 0);
  ASSERT_EQ(::chmod((docs + "/a.txt").c_str(), 0600), 0);
  EXPECT_EQ(post(restoreBody("docs/a.txt", "u1.1")).status(), 200);
  ASSERT_EQ(::stat((docs + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_uid, 1111U);
  EXPECT_EQ(st.st_gid, 2222U);
}

// Expected errors: the missing "gone" directory fails with ENOENT. The live link.txt is not
// followed and fails with ELOOP. The "out" link into u2's home is refused as a cross-device link.
// A directory at the target fails with EISDIR.
TEST_F(RestoreTest, FailuresLeaveTheDiskAsItWas) {
  // A directory that no longer exists, a link as the live file, a link out of the home, a
  // directory in the way.
  test::writeFile(roots.snapshotRoot + "/u1.1/home/gone/x.txt", "x", 1600000000);
  test::writeFile(roots.snapshotRoot + "/u1.1/home/docs/link.txt", "x", 1600000000);
  test::writeFile(roots.snapshotRoot + "/u1.1/home/out/x.txt", "x", 1600000000);
  test::writeFile(roots.snapshotRoot + "/u1.1/home/docs/dir", "x", 1600000000);
  test::writeFile(roots.mountRoot + "/home/u2/secret.txt", "secret", 1600000000);
  fs::create_symlink("a.txt", home + "/docs/link.txt");
  fs::create_symlink(roots.mountRoot + "/home/u2", home + "/out");
  fs::create_directories(home + "/docs/dir");
  const struct {
    const char* file;
    std::string reply;
  } cases[] = {
      {"gone/x.txt", "Restore failed: open " + home + "/gone/x.txt: no such file or directory"},
      {"docs/link.txt",
       "Restore failed: open " + home + "/docs/link.txt: too many levels of symbolic links"},
      {"out/x.txt", "Restore failed: open " + home + "/out/x.txt: invalid cross-device link"},
      {"docs/dir", "Restore failed: open " + home + "/docs/dir: is a directory"},
  };
  for (const auto& c : cases) {
    const auto w = post(restoreBody(c.file, "u1.1"));
    EXPECT_EQ(w.status(), 500) << c.file;
    EXPECT_EQ(w.body(), "{\"error\":\"" + c.reply + "\"}\n") << c.file;
  }
  // The failed restore into "gone" did not create any missing directories.
  EXPECT_FALSE(fs::exists(home + "/gone"));
  EXPECT_EQ(test::readFile(home + "/docs/a.txt"), "live now\n");
  EXPECT_EQ(test::readFile(roots.mountRoot + "/home/u2/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(roots.mountRoot + "/home/u2/x.txt"));
}

TEST_F(RestoreTest, EveryFailingCallIsReportedAndNoneLeavesAMix) {
  using Call = test::FaultyOs::Call;
  const std::string live = home + "/docs/a.txt";
  const std::string snap = roots.snapshotRoot + "/u1.1/home/docs/a.txt";
  // The name the error messages use for the unnamed file the large copy is staged in.
  const std::string spill = roots.spillDir + " (restore copy)";
  const std::string large(9 * 1024 * 1024, 'L');  // staged in an unnamed file
  struct {
    const char* name;
    test::FaultyOs os;
    bool big;
    std::string reply;  // "" for success
    // A false liveKept makes no claim about the live bytes. It is false for faults after the new
    // bytes are written, such as truncate and sync, and for the succeeding rows, which check the
    // content themselves.
    bool liveKept;      // the live file still holds its own bytes
  } cases[] = {
      {"EIO reading the copy",
       {Call::read, EIO},
       false,
       "read " + snap + ": input/output error",
       true},
      {"EMFILE in the walk for the copy",
       {Call::openBeneath, EMFILE},
       false,
       "walk " + roots.snapshotRoot + "/u1.1: too many open files",
       true},
      {"EMFILE opening the live file, after the walk's one probe",
       {Call::openBeneath, EMFILE, 1},
       false,
       "open " + live + ": too many open files",
       true},
      {"a lock that cannot be had",
       {Call::lock, ENOLCK},
       false,
       "lock " + live + ": no locks available",
       true},
      {"ENOSPC reserving room",
       {Call::reserve, ENOSPC},
       false,
       "write " + live + ": no space left on device",
       true},
      {"EOPNOTSUPP reserving room: written anyway", {Call::reserve, EOPNOTSUPP}, false, "", false},
      {"EIO on the first write",
       {Call::pwrite, EIO},
       false,
       "write " + live + ": input/output error",
       true},
      {"short writes", {Call::pwrite, 0}, false, "", false},
      {"a write that writes nothing",
       {Call::pwrite, 0, 0, true},
       false,
       "write " + live + ": input/output error",
       true},
      {"EIO truncating",
       {Call::truncate, EIO},
       false,
       "truncate " + live + ": input/output error",
       false},
      {"ENOSPC at sync",
       {Call::sync, ENOSPC},
       false,
       "sync " + live + ": no space left on device",
       false},
      {"ENOSPC for the spill file",
       {Call::openUnnamed, ENOSPC},
       true,
       "open " + spill + ": no space left on device",
       true},
      {"EIO writing the spill file",
       {Call::pwrite, EIO},
       true,
       "write " + spill + ": input/output error",
       true},
      {"EIO reading the spill file back",
       {Call::pread, EIO},
       true,
       "read " + spill + ": input/output error",
       true},
      {"short writes from the spill file", {Call::pwrite, 0, 2}, true, "", false},
  };
  // Every case rewrites both files first, so no case sees what an earlier one left. roots.os
  // points at this row's FaultyOs, which is why the loop does not take rows as const.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = c.big ? large : "snapshot one\n";
    test::writeFile(snap, copy, 1600000000);
    test::writeFile(live, "live now\n", 1700000000);
    roots.os = &c.os;
    const auto w = post(restoreBody("docs/a.txt", "u1.1"));
    if (c.reply.empty()) {
      EXPECT_EQ(w.status(), 200) << w.body();
      // EXPECT_TRUE is used instead of EXPECT_EQ so a failure does not print a 9 MiB string.
      EXPECT_TRUE(test::readFile(live) == copy);
    } else {
      EXPECT_EQ(w.status(), 500);
      EXPECT_EQ(w.body(), "{\"error\":\"Restore failed: " + c.reply + "\"}\n");
    }
    if (c.liveKept) {
      EXPECT_EQ(test::readFile(live), "live now\n");
    }
  }
}

TEST_F(RestoreTest, ALockHeldElsewhereIsWaitedFor) {
  const std::string live = home + "/docs/a.txt";
  const UniqueFd holder(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  // The test holds an exclusive flock on the live file while the restore runs on another thread.
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  std::atomic<int> status{0};
  std::thread restore([&] { status = post(restoreBody("docs/a.txt", "u1.1")).status(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // status keeps its initial 0 until post returns. Still 0 after 150 ms, with the file unchanged,
  // means the restore is waiting on the lock.
  EXPECT_EQ(status.load(), 0) << "wrote while another held the lock";
  EXPECT_EQ(test::readFile(live), "live now\n");
  ::flock(holder.get(), LOCK_UN);
  restore.join();
  EXPECT_EQ(status.load(), 200);
  EXPECT_EQ(test::readFile(live), "snapshot one\n");
}

TEST_F(RestoreTest, RunningOutOfDescriptorsAnywhereLeavesTheFileWholeOrRestored) {
  // Staged outside memory, so the spill file needs a descriptor of its own as well.
  const std::string copy(9 * 1024 * 1024, 'c');
  test::writeFile(roots.snapshotRoot + "/u1.1/home/docs/a.txt", copy, 1600000000);
  // UBSan checks a class's type through a pipe the first time it meets it; let it meet the
  // body reader and the OS while descriptors are free, or its own failing pipe reads as a bad
  // object: one whole restore first, then the live file as it was.
  EXPECT_EQ(post(restoreBody("docs/a.txt", "u1.1")).status(), 200);
  test::writeFile(home + "/docs/a.txt", "live now\n", 1700000000);
  bool sawFailure = false;
  bool restored = false;
  // Spare descriptors grow from 0 until the first success. Each failure must be EMFILE with the
  // live file whole, and within 24 steps the test must see at least one failure and one success.
  for (std::size_t spare = 0; spare < 24 && !restored; ++spare) {
    http::ResponseWriter w;
    ASSERT_TRUE(test::withSpareFds(spare, [&] { w = post(restoreBody("docs/a.txt", "u1.1")); }));
    const std::string live = test::readFile(home + "/docs/a.txt");
    if (w.status() == 200) {
      restored = true;
      EXPECT_TRUE(live == copy) << spare;
    } else {
      sawFailure = true;
      EXPECT_EQ(w.status(), 500) << spare << " " << w.body();
      EXPECT_TRUE(w.body().ends_with(": too many open files\"}\n")) << spare << " " << w.body();
      EXPECT_EQ(live, "live now\n") << spare;
    }
  }
  EXPECT_TRUE(sawFailure);
  EXPECT_TRUE(restored);
}

// Four clients restore, each three times: i = 0 and 4 restore u1.1, while i = 2 and 6 restore
// u1.2. Four others download u1.2 alongside them. The copies differ in size (9 MiB against 5 MiB +
// 3), so a mix, such as a shorter write without truncation, would show as a wrong length.
TEST_F(RestoreTest, ParallelRestoresAndDownloadsEndInOneWholeVersion) {
  // Large enough to be staged outside memory and to take a while to write.
  const std::string one(9 * 1024 * 1024, '1');
  const std::string two(5 * 1024 * 1024 + 3, '2');
  test::writeFile(roots.snapshotRoot + "/u1.1/home/docs/a.txt", one, 1600000000);
  test::writeFile(roots.snapshotRoot + "/u1.2/home/docs/a.txt", two, 1650000000);
  DiffRunner diffs;
  const http::Router router = makeRouter(roots, diffs);
  test::TestServer server(router);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        if (i % 2 == 0) {
          const auto r =
              test::request(server.port(), "POST", "/api/restore", "X-QZ-User-ID: u1\r\n",
                            restoreBody("docs/a.txt", i % 4 == 0 ? "u1.1" : "u1.2"));
          if (r.status != 200) ++failures;
        } else {
          const auto r =
              test::request(server.port(), "GET", "/api/download?file=docs/a.txt&snapshot=u1.2",
                            "X-QZ-User-ID: u1\r\n");
          if (r.status != 200 || r.body != two) ++failures;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  const std::string end = test::readFile(home + "/docs/a.txt");
  // The final file must equal one snapshot exactly.
  EXPECT_TRUE(end == one || end == two) << end.size();
}

}  // namespace
}  // namespace tidefold
