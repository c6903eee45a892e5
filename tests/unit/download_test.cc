// The download endpoint over small temp trees, with the in-memory writer.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "api/handlers.h"
#include "support/faulty_os.h"
#include "support/file_body.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

namespace fs = std::filesystem;

// Fixture with a temp tree for user u1: a live home under the mount root and one snapshot, u1.1,
// under the snapshot root. Each holds docs/a.txt with different bytes, so a reply's body shows
// which tree the handler read.
class DownloadTest : public ::testing::Test {
 protected:
  // The live copy sits at home/u1 under the mount root. The snapshot copy sits at u1.1/home under
  // the snapshot root, with no user part in its path.
  DownloadTest() {
    roots.mountRoot = tmp.str() + "/mnt";
    roots.snapshotRoot = tmp.str() + "/snap";
    home = roots.mountRoot + "/home/u1";
    test::writeFile(home + "/docs/a.txt", "live bytes\n", 1700000000);
    // The snapshot copy's 16 bytes give Range cases exact slices to expect, and its mtime
    // 1600000000 is the time ConditionalAndHead reads back as Last-Modified.
    test::writeFile(roots.snapshotRoot + "/u1.1/home/docs/a.txt", "0123456789abcdef", 1600000000);
  }

  // Builds a request to /api/download with the raw query and sets the user header unless uid is
  // empty. It then runs the handler against the fixture's roots, so a test that has first pointed
  // roots.os at a FaultyOs gets its injected failures.
  http::ResponseWriter get(const std::string& query, const std::string& extra = "",
                           const std::string& uid = "u1", const std::string& method = "GET") {
    http::Request req;
    req.method = method;
    req.path = "/api/download";
    req.rawQuery = query;
    if (!uid.empty()) req.headers.set("X-QZ-User-ID", uid);
    // extra must read "Name: value": the name ends at the first colon and the value starts two
    // characters later, so "Range: bytes=0-9" sets Range to bytes=0-9.
    if (!extra.empty())
      req.headers.set(extra.substr(0, extra.find(':')), extra.substr(extra.find(':') + 2));
    http::ResponseWriter w;
    handleDownload(w, req, roots);
    return w;
  }

  static std::string header(const http::ResponseWriter& w, const char* name) {
    const std::string* v = w.sentHeaders().find(name);
    return v == nullptr ? "<none>" : *v;
  }

  // File bodies are read back through test::fileBody, and error or redirect bodies come from the
  // byte buffer, so one string compares both kinds.
  static std::string body(const http::ResponseWriter& w) {
    return w.bodyKind() == http::ResponseWriter::BodyKind::file ? test::fileBody(w)
                                                                : std::string(w.body());
  }

  test::TempDir tmp;
  // Passed to each handler call; a test may change its os before a call.
  Roots roots;
  // The live home directory of u1, parent of the docs tree most cases reach.
  std::string home;
};

TEST_F(DownloadTest, RepliesTable) {
  fs::create_directories(home + "/empty-dir");
  // Points into the snapshot root, outside the live home, and the table expects 403 for it.
  // inside.txt, a relative link to its sibling, is served with a.txt's bytes.
  fs::create_symlink(roots.snapshotRoot + "/u1.1/home/docs/a.txt", home + "/docs/outside.txt");
  // This FIFO and the bound Unix socket below are the non-regular files the table expects to be
  // refused with 403.
  ASSERT_EQ(::mkfifo((home + "/docs/pipe").c_str(), 0600), 0);
  fs::create_symlink("a.txt", home + "/docs/inside.txt");
  const UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = home + "/docs/sock";
  // addr is zero-filled, so a path shorter than sun_path leaves a terminating NUL after the copied
  // bytes.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sockPath.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const struct {
    const char* query;
    const char* extra;
    int status;
    const char* body;
    const char* disposition;
    const char* type;
  } cases[] = {
      {"file=docs/a.txt&snapshot=u1.1", "", 200, "0123456789abcdef",
       "attachment; filename=\"u1.1_a.txt\"", "application/octet-stream"},
      {"file=%2Fdocs%2F.%2Fa.txt&snapshot=Current+%28Now%29", "", 200, "live bytes\n",
       "attachment; filename=\"Current (Now)_a.txt\"", "application/octet-stream"},
      {"file=docs/a.txt&snapshot=u1.1", "Range: bytes=0-9", 206, "0123456789",
       "attachment; filename=\"u1.1_a.txt\"", "application/octet-stream"},
      {"file=docs/a.txt", "", 404, "File not found\n", "<none>", "text/plain; charset=utf-8"},
      {"file=docs/a.txt&snapshot=", "", 404, "File not found\n", "<none>",
       "text/plain; charset=utf-8"},
      {"file=docs/a.txt&snapshot=u1.2", "", 404, "File not found\n", "<none>",
       "text/plain; charset=utf-8"},
      {"file=docs/a.txt&snapshot=current+%28now%29", "", 404, "File not found\n", "<none>",
       "text/plain; charset=utf-8"},
      {"file=docs/gone.txt&snapshot=Current+%28Now%29", "", 404, "404 page not found\n",
       "attachment; filename=\"Current (Now)_gone.txt\"", "text/plain; charset=utf-8"},
      {"file=docs/outside.txt&snapshot=Current+%28Now%29", "", 403, "403 Forbidden\n",
       "attachment; filename=\"Current (Now)_outside.txt\"", "text/plain; charset=utf-8"},
      {"file=docs/inside.txt&snapshot=Current+%28Now%29", "", 200, "live bytes\n",
       "attachment; filename=\"Current (Now)_inside.txt\"", "application/octet-stream"},
      {"file=docs/pipe&snapshot=Current+%28Now%29", "", 403, "403 Forbidden\n",
       "attachment; filename=\"Current (Now)_pipe\"", "text/plain; charset=utf-8"},
      {"file=docs/sock&snapshot=Current+%28Now%29", "", 403, "403 Forbidden\n",
       "attachment; filename=\"Current (Now)_sock\"", "text/plain; charset=utf-8"},
      {"file=empty-dir&snapshot=Current+%28Now%29", "", 301, "",
       "attachment; filename=\"Current (Now)_empty-dir\"", "application/octet-stream"},
      {"file=docs/a.txt&snapshot=u1.1", "", 400, "Missing X-QZ-User-ID\n", "<none>",
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // Only the 400 row is sent without a user id; it is picked by its status, not by a column.
    const bool anonymous = c.status == 400;
    const auto w = get(c.query, c.extra, anonymous ? "" : "u1");
    // Each expectation streams the query so a failing row names itself.
    EXPECT_EQ(w.status(), c.status) << c.query;
    EXPECT_EQ(body(w), c.body) << c.query;
    EXPECT_EQ(header(w, "Content-Disposition"), c.disposition) << c.query;
    EXPECT_EQ(header(w, "Content-Type"), c.type) << c.query;
  }
}

TEST_F(DownloadTest, AnyMethodGetsTheFileAndAPathHoldingNulIsNeverOpened) {
  // The handler does not look at the method: POST, HEAD and PUT all get the snapshot file's full
  // bytes.
  for (const char* method : {"POST", "HEAD", "PUT"}) {
    const auto w = get("file=docs/a.txt&snapshot=u1.1", "", "u1", method);
    EXPECT_EQ(w.status(), 200) << method;
    EXPECT_EQ(body(w), "0123456789abcdef") << method;  // HEAD's body is dropped by the server
  }
  // %00 decodes to a NUL inside the file name, and the reply is 500, not 404.
  EXPECT_EQ(get("file=a%00b&snapshot=Current+%28Now%29").status(), 500);
}

TEST_F(DownloadTest, DirectoryRedirectsToItsSlashFormWithTheQuery) {
  // "/" names the live root itself, a directory, so the reply redirects.
  const auto w = get("file=%2F&snapshot=Current+%28Now%29");
  EXPECT_EQ(w.status(), 301);
  // The Location is relative to the last path segment, download. It gains a slash and carries the
  // query unchanged.
  EXPECT_EQ(header(w, "Location"), "download/?file=%2F&snapshot=Current+%28Now%29");
  // The root path becomes "." in the attachment name, after the snapshot prefix.
  EXPECT_EQ(header(w, "Content-Disposition"), "attachment; filename=\"Current (Now)_.\"");
}

TEST_F(DownloadTest, NamesGoIntoTheAttachmentAsTheyAre) {
  const std::string snap = "u1.\"quoted\" 快照";
  // The query decodes %22 to a quote and + to a space, and the disposition carries both names byte
  // for byte, with the quotes unescaped.
  test::writeFile(roots.snapshotRoot + "/" + snap + "/home/报告 \"v2\".txt", "x", 1600000000);
  const auto w =
      get("file=%E6%8A%A5%E5%91%8A+%22v2%22.txt&snapshot=u1.%22quoted%22+%E5%BF%AB%E7%85%A7");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(header(w, "Content-Disposition"),
            "attachment; filename=\"" + snap + "_报告 \"v2\".txt\"");
}

TEST_F(DownloadTest, ConditionalAndHead) {
  const auto first = get("file=docs/a.txt&snapshot=u1.1");
  const std::string lastModified = header(first, "Last-Modified");
  // The snapshot copy's mtime, 1600000000 seconds, formatted as an HTTP date.
  EXPECT_EQ(lastModified, "Sun, 13 Sep 2020 12:26:40 GMT");
  // Echoing the same date back gives 304; an earlier date in If-Unmodified-Since gives 412.
  EXPECT_EQ(get("file=docs/a.txt&snapshot=u1.1", "If-Modified-Since: " + lastModified).status(),
            304);
  EXPECT_EQ(
      get("file=docs/a.txt&snapshot=u1.1", "If-Unmodified-Since: Sat, 12 Sep 2020 00:00:00 GMT")
          .status(),
      412);
}

TEST_F(DownloadTest, InjectedFaultsAreServerErrors) {
  // A live path without links is opened in one call; one through a link the careful way.
  fs::create_symlink("a.txt", home + "/docs/link.txt");
  using Call = test::FaultyOs::Call;
  // Each row pairs a query with one FaultyOs that fails one kind of call with the given errno. The
  // live queries pass "Current+(Now)" with raw parentheses, which name the same snapshot as the
  // encoded form.
  struct {
    const char* query;
    test::FaultyOs os;
  } cases[] = {
      {"file=docs/a.txt&snapshot=u1.1", {Call::openAt, EMFILE}},       // the walk ran short
      {"file=docs/a.txt&snapshot=u1.1", {Call::openBeneath, ENOMEM}},  // its probe did
      {"file=docs/a.txt&snapshot=Current+(Now)", {Call::openWithoutLinks, EMFILE}},
      {"file=docs/link.txt&snapshot=Current+(Now)", {Call::openBeneath, EMFILE}},
      {"file=docs/link.txt&snapshot=Current+(Now)", {Call::openPath, EIO}},
  };
  // Not const, because roots.os takes the address of the row's FaultyOs, which lives as long as
  // cases.
  for (auto& c : cases) {
    roots.os = &c.os;
    const auto w = get(c.query);
    // Whichever errno is injected here, EMFILE, ENOMEM or EIO, the reply is 500 with a plain byte
    // body.
    EXPECT_EQ(w.status(), 500) << c.query;
    EXPECT_EQ(w.body(), "500 Internal Server Error\n") << c.query;
  }
}

}  // namespace
}  // namespace tidefold
