// Download and restore of files the service may not read or write (run as nobody: root ignores
// file modes). Every failure is a clear reply, and the live file stays as it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "api/handlers.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

class PermissionTest : public ::testing::Test {
 protected:
  PermissionTest() {
    roots.mountRoot = tmp.str() + "/mnt";
    roots.snapshotRoot = tmp.str() + "/snap";
    home = roots.mountRoot + "/home/u1";
    copy = roots.snapshotRoot + "/u1.1/home/a.txt";
    test::writeFile(home + "/a.txt", "live\n", 1700000000);
    test::writeFile(copy, "snapshot\n", 1600000000);
  }

  http::ResponseWriter call(void (*handler)(http::ResponseWriter&, const http::Request&,
                                            const Roots&),
                            const std::string& query, const std::string& body = "") {
    http::Request req;
    req.method = "POST";
    req.path = "/api/x";
    req.rawQuery = query;
    req.body = body;
    req.headers.set("X-QZ-User-ID", "u1");
    http::ResponseWriter w;
    handler(w, req, roots);
    return w;
  }

  test::TempDir tmp;
  Roots roots;
  std::string home;
  std::string copy;
};

TEST_F(PermissionTest, AnUnreadableSnapshotCopy) {
  ASSERT_EQ(::chmod(copy.c_str(), 0), 0);
  const auto d = call(handleDownload, "file=a.txt&snapshot=u1.1");
  EXPECT_EQ(d.status(), 403);
  EXPECT_EQ(d.body(), "403 Forbidden\n");
  const auto r = call(handleRestore, "", R"({"target_file":"a.txt","snapshot_name":"u1.1"})");
  EXPECT_EQ(r.status(), 500);
  EXPECT_EQ(r.body(), "{\"error\":\"Restore failed: open " + copy + ": permission denied\"}\n");
  EXPECT_EQ(test::readFile(home + "/a.txt"), "live\n");
}

TEST_F(PermissionTest, ALiveFileThatMayNotBeWritten) {
  ASSERT_EQ(::chmod((home + "/a.txt").c_str(), 0444), 0);
  const auto r = call(handleRestore, "", R"({"target_file":"a.txt","snapshot_name":"u1.1"})");
  EXPECT_EQ(r.status(), 500);
  EXPECT_EQ(r.body(),
            "{\"error\":\"Restore failed: open " + home + "/a.txt: permission denied\"}\n");
  EXPECT_EQ(test::readFile(home + "/a.txt"), "live\n");
  // Nor read: the download says so.
  ASSERT_EQ(::chmod((home + "/a.txt").c_str(), 0), 0);
  const auto d = call(handleDownload, "file=a.txt&snapshot=Current+%28Now%29");
  EXPECT_EQ(d.status(), 403);
}

TEST_F(PermissionTest, AWritableFileInADirectoryThatIsNot) {
  // Large copies are staged outside the live file's directory, small ones in memory.
  const std::string body = R"({"target_file":"a.txt","snapshot_name":"u1.1"})";
  ASSERT_EQ(::chmod(home.c_str(), 0555), 0);
  for (const std::size_t size : {std::size_t{1300}, std::size_t{12700000}}) {
    const std::string bytes(size, 's');
    test::writeFile(copy, bytes, 1600000000);
    const auto r = call(handleRestore, "", body);
    EXPECT_EQ(r.status(), 200) << size << " " << r.body();
    EXPECT_EQ(test::readFile(home + "/a.txt") == bytes, true) << size;
  }
  // Where the stage itself cannot be written, the failure names it, and the file is kept.
  roots.spillDir = tmp.str() + "/spill";
  ASSERT_EQ(::mkdir(roots.spillDir.c_str(), 0555), 0);
  test::writeFile(copy, std::string(12700000, 't'), 1600000000);
  const auto r = call(handleRestore, "", body);
  EXPECT_EQ(r.status(), 500);
  EXPECT_EQ(r.body(), "{\"error\":\"Restore failed: open " + roots.spillDir +
                          " (restore copy): permission denied\"}\n");
  EXPECT_EQ(test::readFile(home + "/a.txt"), std::string(12700000, 's'));
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
}

}  // namespace
}  // namespace tidefold
