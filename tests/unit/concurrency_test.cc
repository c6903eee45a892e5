// Many requests for one file at once through the server: histories and downloads while restores
// rewrite the live file. Every reply is whole and right, and the file ends as one snapshot's copy.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/routes.h"
#include "history/diff_runner.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

// Version v of the file: every tenth line changes from one version to the next.
std::string versionText(int v) {
  std::string text;
  for (int l = 0; l < 2000; ++l) {
    text += "line " + std::to_string(l);
    if (l % 10 == 0) text += " of version " + std::to_string(v);
    text += '\n';
  }
  return text;
}

// The snapshot versions of a history reply: everything after the live version, which leads
// when there is one and changes with every restore.
std::string snapshotPart(const std::string& body) {
  const auto at = body.find(R"({"snapshot":"u1.)");
  return at == std::string::npos ? std::string() : body.substr(at);
}

TEST(Concurrency, HistoriesAndDownloadsOfOneFileWhileRestoresRewriteIt) {
  test::TempDir tmp;
  const Roots roots{tmp.str() + "/mnt", tmp.str() + "/snap"};
  const std::string live = roots.mountRoot + "/home/u1/f.txt";
  std::vector<std::string> copies;
  for (int v = 1; v <= 6; ++v) {
    copies.push_back(versionText(v));
    test::writeFile(roots.snapshotRoot + "/u1." + std::to_string(v) + "/home/f.txt", copies.back(),
                    1600000000 + v);
  }
  test::writeFile(live, "live before\n", 1700000000);
  DiffRunner diffs;
  const http::Router router = makeRouter(roots, diffs);
  test::TestServer server(router);
  const std::string user = "X-QZ-User-ID: u1\r\n";

  const auto first = test::request(server.port(), "GET", "/api/history?file=f.txt", user);
  ASSERT_EQ(first.status, 200);
  const std::string want = snapshotPart(first.body);
  // Long enough to be streamed: the worker and the connection's thread share each reply.
  ASSERT_GT(want.size(), streamAfterBytes);

  std::mutex mu;
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (ok) return;
    const std::lock_guard lock(mu);
    failures.push_back(what);
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      for (int k = 0; k < 4; ++k) {
        const auto r = test::request(server.port(), "GET", "/api/history?file=f.txt", user);
        check(r.status == 200 && r.complete && snapshotPart(r.body) == want,
              "history " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&, t] {
      for (int k = 0; k < 4; ++k) {
        const std::string snap = (k + t) % 2 == 0 ? "u1.2" : "u1.5";
        const auto r = test::request(server.port(), "POST", "/api/restore", user,
                                     R"({"target_file":"f.txt","snapshot_name":")" + snap + "\"}");
        check(r.status == 200, "restore " + snap + ": " + r.body);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&] {
      for (int k = 0; k < 4; ++k) {
        const auto r =
            test::request(server.port(), "GET", "/api/download?file=f.txt&snapshot=u1.3", user);
        check(r.status == 200 && r.body == copies[2], "download " + std::to_string(r.status));
        // The live file may be caught half rewritten; it is still served.
        const auto l = test::request(server.port(), "GET",
                                     "/api/download?file=f.txt&snapshot=Current+%28Now%29", user);
        check(l.status == 200, "live download " + std::to_string(l.status));
      }
    });
  }
  for (auto& c : clients) c.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  const std::string end = test::readFile(live);
  EXPECT_TRUE(end == copies[1] || end == copies[4]) << end.substr(0, 100);
  EXPECT_TRUE(test::noChildren());
  EXPECT_EQ(diffs.idleSlots(), std::max(1U, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace tidefold
