/*
 * Tests the history endpoint, which answers a user's request for one file with a JSON array of
 * that file's versions. The fixture points both roots into a fresh temporary directory. call()
 * drives handleHistory directly with a request it builds, while the router test sends real HTTP to
 * a test server. Each test writes the live file under mountRoot/home/<user> and copies under
 * snapshotRoot before asking, so every reply reflects only what that test laid down.
 */
#include <string>

#include <gtest/gtest.h>

#include "api/handlers.h"
#include "app/routes.h"
#include "history/diff_runner.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

class HistoryEndpoint : public ::testing::Test {
 protected:
  HistoryEndpoint() {
    roots.mountRoot = tmp.str() + "/mnt";
    roots.snapshotRoot = tmp.str() + "/snap";
  }

  http::ResponseWriter call(const std::string& query, const std::string& uid = "u1",
                            const std::string& method = "GET") {
    http::Request req;
    req.method = method;
    req.rawQuery = query;
    // An empty uid sends no user header at all, which is how the refusal cases reach the
    // missing-header error.
    if (!uid.empty()) req.headers.set("X-QZ-User-ID", uid);
    http::ResponseWriter w;
    handleHistory(w, req, roots, runner);
    return w;
  }

  test::TempDir tmp;
  Roots roots;
  DiffRunner runner;
};

TEST_F(HistoryEndpoint, RefusalsAreJson) {
  // Each refusal must be a 400 with a JSON error body ending in a newline. A request lacking both
  // user and file still reports the user, an empty file value counts as missing, and ".." is
  // rejected whether it comes as the file or as the user.
  const struct {
    std::string uid;
    std::string query;
    std::string body;
  } cases[] = {
      {"", "", "{\"error\":\"Missing X-QZ-User-ID\"}\n"},
      {"", "file=a.txt", "{\"error\":\"Missing X-QZ-User-ID\"}\n"},
      {"u1", "", "{\"error\":\"Missing file parameter\"}\n"},
      {"u1", "file=", "{\"error\":\"Missing file parameter\"}\n"},
      {"u1", "file=../x", "{\"error\":\"Invalid path\"}\n"},
      {"..", "file=a.txt", "{\"error\":\"Invalid path\"}\n"},
  };
  for (const auto& c : cases) {
    const auto w = call(c.query, c.uid);
    EXPECT_EQ(w.status(), 400) << c.query;
    EXPECT_EQ(w.body(), c.body) << c.query;
    const std::string* type = w.sentHeaders().find("Content-Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, "application/json");
  }
}

// A live file with no snapshot copy yields an empty array, the same for GET and POST.
TEST_F(HistoryEndpoint, NoCopiesGiveEmptyArray) {
  test::writeFile(roots.mountRoot + "/home/u1/docs/a.txt", "live\n", 100);
  for (const char* method : {"GET", "POST"}) {
    const auto w = call("file=docs/a.txt", "u1", method);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "[]\n");
    EXPECT_EQ(*w.sentHeaders().find("Content-Type"), "application/json");
  }
}

TEST_F(HistoryEndpoint, HistoryThroughTheRouter) {
  // The copy lies one directory deeper, under daily, and is still reported under the snapshot name
  // u1.1.
  test::writeFile(roots.snapshotRoot + "/daily/u1.1/home/docs/a b.txt", "one\n", 100);
  test::writeFile(roots.mountRoot + "/home/u1/docs/a b.txt", "one\n<two> & more\n", 200);
  const http::Router router = makeRouter(roots, runner);
  const test::TestServer server(router);
  std::string bodies[2];
  int i = 0;
  for (const char* method : {"GET", "POST"}) {
    // In the query, %2F decodes to a slash and + to a space, so this names docs/a b.txt; the
    // download_url repeats the file in that same encoded form.
    const auto r = test::request(server.port(), method, "/api/history?file=docs%2Fa+b.txt",
                                 "X-QZ-User-ID: u1\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    bodies[i++] = r.body;
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  const std::string& body = bodies[0];
  // The live entry must come before the copy's entry in the array.
  const auto live = body.find(R"j({"snapshot":"Current (Now)",)j");
  const auto copy = body.find(R"j({"snapshot":"u1.1",)j");
  ASSERT_NE(live, std::string::npos) << body;
  ASSERT_NE(copy, std::string::npos) << body;
  EXPECT_LT(live, copy);
  EXPECT_NE(body.find(R"j(\n+\u003ctwo\u003e \u0026 more\n)j"), std::string::npos) << body;
  EXPECT_NE(
      body.find(R"j("download_url":"/api/download?file=docs%2Fa+b.txt\u0026snapshot=u1.1"})j"),
      std::string::npos)
      << body;
  EXPECT_EQ(body.back(), '\n');
}

// A file value that begins with a backslash and a slash leaves a relative path that begins with
// "/": it still names a file beneath the home and beneath each snapshot directory.
TEST_F(HistoryEndpoint, BackslashSlashStaysBeneath) {
  test::writeFile(roots.snapshotRoot + "/u1.1/app.APK", "apk", 100);
  test::writeFile(roots.snapshotRoot + "/u1.1/home/x", "one\n", 100);
  test::writeFile(roots.mountRoot + "/home/u1/x", "one\ntwo\n", 200);
  const std::string home = roots.mountRoot + "/home/u1";

  const auto apk = call("file=%5C/app.APK");
  EXPECT_EQ(apk.status(), 200);
  EXPECT_NE(apk.body().find(R"j({"snapshot":"u1.1","timestamp":)j"), std::string::npos)
      << apk.body();

  const auto x = call("file=%5C/x");
  EXPECT_EQ(x.status(), 200);
  const std::string body(x.body());
  // Position 1 means the live entry is the array's first element, right after the opening bracket.
  EXPECT_EQ(body.find(R"j({"snapshot":"Current (Now)",)j"), 1U) << body;
  EXPECT_NE(body.find(R"j("diff":"--- )j" + roots.snapshotRoot + R"j(/u1.1/home/x\t)j"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"j(\n+++ )j" + home + R"j(/x\t)j"), std::string::npos) << body;
  EXPECT_NE(body.find(R"j( one\n+two\n")j"), std::string::npos) << body;

  // A path of the host is no path beneath the snapshot directories.
  const auto host = call("file=%5C" + roots.snapshotRoot + "/u1.1/home/x");
  // That file exists on the host, yet naming it by its full path after the backslash finds no
  // version, so the reply is an empty array.
  EXPECT_EQ(host.status(), 200);
  EXPECT_EQ(host.body(), "[]\n");
}

}  // namespace
}  // namespace tidefold
