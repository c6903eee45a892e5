/*
 * Checks serveFile and serveOpenError. serveFile takes a writer whose Content-Type and
 * Content-Disposition a handler has already set, a request and an open descriptor, and from these
 * chooses the status, headers and body spans. serveOpenError turns an errno into an error reply.
 * The fixture writes a 100-byte file whose mtime sits half a second past kAt, and serve() opens it
 * afresh on every call. Tables cover Range parsing, conditional-header precedence, directory
 * redirects, refused non-regular files and the errno mapping, and replies are read through
 * sentHeaders and test::fileBody, which reads the file spans back into a string.
 */
#include "http/file_serving.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_body.h"
#include "support/test_support.h"

namespace tidefold::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The file's mtime rounded down to whole seconds. kBefore and kAfter lie one second on either
// side, to probe comparisons that drop the half second.
constexpr const char* kAt = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
// Preset by downloadWriter; error replies are checked to keep it.
constexpr const char* kDisposition = "attachment; filename=\"Current (Now)_a.txt\"";

// Cycles from '!' through 90 printable characters, so offsets 0 to 2 hold !"# and offsets 97 to 99
// hold ()*, the bytes MultipartBytesExactly expects.
std::string hundredBytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('!' + i % 90));
  return s;
}

// What a download handler sets before handing the file over.
ResponseWriter downloadWriter() {
  ResponseWriter w;
  // The preset Content-Type is the one each multipart part repeats; without it, parts carry none.
  w.header().set("Content-Disposition", kDisposition);
  w.header().set("Content-Type", "application/octet-stream");
  return w;
}

// Headers are added rather than set, so a repeated name stays as two fields, which the row with
// two If-Modified-Since fields needs.
Request request(std::string method, const Fields& fields = {}) {
  Request r;
  r.method = std::move(method);
  r.path = "/api/download";
  r.target = "/api/download";
  for (const auto& [n, v] : fields) r.headers.add(n, v);
  return r;
}

UniqueFd openFd(const std::filesystem::path& p) {
  // O_NONBLOCK lets a read-only open of a FIFO return without a writer. A failed open is recorded
  // as a test failure, and the invalid fd is still returned.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << p;
  return fd;
}

std::string header(const ResponseWriter& w, std::string_view name) {
  const std::string* v = w.sentHeaders().find(name);
  // Absent headers read as "<absent>".
  return v == nullptr ? "<absent>" : *v;
}

class FileServing : public ::testing::Test {
 protected:
  void SetUp() override {
    // writeFile takes seconds, then nanoseconds.
    test::writeFile(file_, content_, kMtime, 500000000);  // half a second past kAt
  }

  ResponseWriter serve(const Request& req) {
    ResponseWriter w = downloadWriter();
    // A fresh descriptor is opened on every call, on top of the handler's preset headers.
    serveFile(w, req, openFd(file_));
    return w;
  }

  test::TempDir dir_;
  // Declared after dir_, so dir_ is built before this initializer calls its path(); members
  // initialize in declaration order.
  std::filesystem::path file_ = dir_.path() / "a.txt";
  std::string content_ = hundredBytes();
};

// The expected multipart body for the given parts of content_, with the boundary of w's reply.
std::string multipartBody(const ResponseWriter& w, const std::string& content,
                          const std::vector<std::pair<int, int>>& parts) {
  // The boundary is whatever follows the prefix in the reply's Content-Type, and it is checked to
  // be at least 16 characters.
  const std::string type = header(w, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  EXPECT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16U);
  std::string out;
  for (const auto& [a, b] : parts) {
    // The first delimiter opens the body with "--", and each later one is preceded by CRLF. Every
    // part repeats the type and gives first-last/size, so part {0, 1} of 100 bytes has
    // "Content-Range: bytes 0-1/100" followed by the two bytes !".
    out += (out.empty() ? "--" : "\r\n--") + boundary +
           "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
           std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(content.size()) +
           "\r\n\r\n" + content.substr(a, b - a + 1);
  }
  // The closing delimiter adds "--" after the boundary, then a final CRLF.
  return out + "\r\n--" + boundary + "--\r\n";
}

// With no Range, the whole 100 bytes go out as a file body with 200. Last-Modified shows kAt, the
// handler's type and disposition stay, and Content-Range is absent.
TEST_F(FileServing, WholeFile) {
  const ResponseWriter w = serve(request("GET"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.bodyKind(), ResponseWriter::BodyKind::file);
  EXPECT_EQ(test::fileBody(w), content_);
  EXPECT_EQ(w.fileBodyLength(), 100U);
  EXPECT_EQ(header(w, "Last-Modified"), kAt);
  EXPECT_EQ(header(w, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(w, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(header(w, "Content-Disposition"), kDisposition);
  EXPECT_EQ(header(w, "Content-Range"), "<absent>");
}

TEST_F(FileServing, RangeTable) {
  // Rows give the Range value, the expected status and, for 206, the byte spans sent. Ranges are
  // clamped to the file: "bytes=-200", and ends past 99 even too large for any integer, give 0-99.
  // If the satisfiable ranges add up to more than 100 bytes, the whole file is sent:
  // "bytes=0-60,50-99" totals 61 + 50 = 111 and gets 200, while "bytes=0-49,50-99" totals exactly
  // 100 and stays 206. One malformed element makes the whole header ignored.
  const struct {
    const char* range;
    int status;
    std::vector<std::pair<int, int>> parts;  // the byte ranges sent, for 206
  } cases[] = {
      {"bytes=0-9", 206, {{0, 9}}},
      {"bytes=-10", 206, {{90, 99}}},  // suffix
      {"bytes=90-", 206, {{90, 99}}},  // open-ended
      {"bytes=95-200", 206, {{95, 99}}},
      {"bytes=-200", 206, {{0, 99}}},
      {"bytes=0-99999999999999999999999", 206, {{0, 99}}},
      {"BYTES=0-0", 206, {{0, 0}}},                    // the unit ignores case
      {"bytes=200-300,5-6", 206, {{5, 6}}},            // an unsatisfiable range is dropped
      {"bytes=-0,5-6", 206, {{5, 6}}},                 // so is an empty suffix
      {"bytes=0-1,4-5", 206, {{0, 1}, {4, 5}}},        // multiple
      {"bytes=0-1, ,\t4-5 ,", 206, {{0, 1}, {4, 5}}},  // empty list elements and blanks
      {"bytes=50-59,0-10,5-15", 206, {{50, 59}, {0, 10}, {5, 15}}},  // in the order asked
      {"bytes=0-49,50-99", 206, {{0, 49}, {50, 99}}},                // adds up to exactly the size
      // Unsatisfiable: valid syntax, nothing inside the file.
      {"bytes=100-", 416, {}},
      {"bytes=100-200, 300-", 416, {}},
      {"bytes=-0", 416, {}},
      {"bytes=99999999999999999999999-", 416, {}},
      // More than the file in total (overlaps): the whole file.
      {"bytes=0-99,0-99", 200, {}},
      {"bytes=0-60,50-99", 200, {}},
      {"bytes=0-,-1", 200, {}},
      // Malformed: the header is ignored.
      {"bytes=5-2", 200, {}},  // last before first
      {"bytes=99999999999999999999999-99999999999999999999998", 200, {}},
      {"items=0-5", 200, {}},
      {"bytes 0-5", 200, {}},
      {"bytes =0-5", 200, {}},
      {"bytes=", 200, {}},
      {"bytes=,", 200, {}},
      {"bytes=-", 200, {}},
      {"bytes=a-5", 200, {}},
      {"bytes=0-5,x", 200, {}},
      {"bytes=+1-2", 200, {}},
      {"bytes=1 -2", 200, {}},
      {"bytes=0x1-2", 200, {}},
      {"bytes=1-2-3", 200, {}},
      {"bytes=100-,5-2", 200, {}},  // one bad range spoils an otherwise unsatisfiable set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const ResponseWriter w = serve(request("GET", {{"Range", c.range}}));
    // ASSERT stops the test at the first wrong status, so the branch checks never run against a
    // reply of another kind.
    ASSERT_EQ(w.status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(test::fileBody(w), content_);
      EXPECT_EQ(header(w, "Content-Range"), "<absent>");
      EXPECT_EQ(header(w, "Content-Type"), "application/octet-stream");
    } else if (c.status == 416) {
      EXPECT_EQ(header(w, "Content-Range"), "bytes */100");
      EXPECT_EQ(w.body(), "416 Range Not Satisfiable\n");
      EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(header(w, "Last-Modified"), "<absent>");
      EXPECT_EQ(header(w, "Content-Disposition"), kDisposition);
    } else if (c.parts.size() == 1) {
      const auto [a, b] = c.parts.front();
      EXPECT_EQ(header(w, "Content-Range"),
                "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/100");
      EXPECT_EQ(header(w, "Content-Type"), "application/octet-stream");
      EXPECT_EQ(test::fileBody(w), content_.substr(a, b - a + 1));
    } else {
      EXPECT_EQ(header(w, "Content-Range"), "<absent>");
      EXPECT_EQ(test::fileBody(w), multipartBody(w, content_, c.parts));
    }
    // The declared length of any file body must match the bytes its spans yield.
    if (w.bodyKind() == ResponseWriter::BodyKind::file) {
      EXPECT_EQ(w.fileBodyLength(), test::fileBody(w).size());
    }
  }
}

TEST_F(FileServing, MultipartBytesExactly) {
  // "-3" is a suffix of three bytes, so the second part is 97-99.
  const ResponseWriter w = serve(request("GET", {{"Range", "bytes=0-2,-3"}}));
  ASSERT_EQ(w.status(), 206);
  const std::string type = header(w, "Content-Type");
  // The boundary is everything after the first '=' in the multipart Content-Type.
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string want = "--" + boundary +
                           "\r\n"
                           "Content-Type: application/octet-stream\r\n"
                           "Content-Range: bytes 0-2/100\r\n"
                           "\r\n"
                           "!\"#\r\n--" +
                           boundary +
                           "\r\n"
                           "Content-Type: application/octet-stream\r\n"
                           "Content-Range: bytes 97-99/100\r\n"
                           "\r\n"
                           "()*\r\n--" +
                           boundary + "--\r\n";
  EXPECT_EQ(test::fileBody(w), want);
  // fileBodyLength must equal the multipart bytes exactly, delimiters included.
  EXPECT_EQ(w.fileBodyLength(), want.size());
  // Each reply draws its own boundary.
  const ResponseWriter again = serve(request("GET", {{"Range", "bytes=0-2,-3"}}));
  // A second identical request gets a different Content-Type, so the boundary is drawn per reply.
  EXPECT_NE(header(again, "Content-Type"), type);
}

TEST_F(FileServing, MultipartWithoutAHandlerTypeHasNoPartType) {
  // A bare writer has no preset Content-Type, so the parts carry only Content-Range; offset 2
  // holds '#'.
  ResponseWriter w;
  serveFile(w, request("GET", {{"Range", "bytes=0-0,2-2"}}), openFd(file_));
  ASSERT_EQ(w.status(), 206);
  const std::string body = test::fileBody(w);
  EXPECT_EQ(body.find("Content-Type"), std::string::npos) << body;
  EXPECT_NE(body.find("Content-Range: bytes 2-2/100\r\n\r\n#"), std::string::npos) << body;
}

TEST_F(FileServing, TooManyRangesGetTheWholeFile) {
  // ranges(n) asks for n one-byte ranges at even offsets, with a trailing comma that the parser
  // skips as an empty element; ranges(3) is "bytes=0-0,2-2,4-4,".
  const auto ranges = [](std::size_t n) {
    std::string r = "bytes=";
    for (std::size_t i = 0; i < n; ++i)
      r += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
    return r;
  };
  // A file of maxByteRanges * 2 + 2 bytes holds every range, and their total stays under its size,
  // so only the count decides between 206 and 200.
  test::writeFile(file_, std::string(maxByteRanges * 2 + 2, 'x'), kMtime);
  const ResponseWriter most = serve(request("GET", {{"Range", ranges(maxByteRanges)}}));
  EXPECT_EQ(most.status(), 206);
  EXPECT_EQ(most.fileSpans().size(), maxByteRanges);
  // One range over the limit gives the whole file.
  const ResponseWriter over = serve(request("GET", {{"Range", ranges(maxByteRanges + 1)}}));
  EXPECT_EQ(over.status(), 200);
  EXPECT_EQ(over.fileBodyLength(), maxByteRanges * 2 + 2);
}

TEST_F(FileServing, EmptyFileIgnoresRange) {
  test::writeFile(file_, "", kMtime);
  // On a zero-length file a Range is ignored, including "bytes=5-", which would give 416 on a
  // 100-byte file, so each reply is 200 with an empty file body.
  for (const char* range : {"bytes=0-5", "bytes=-0", "bytes=5-"}) {
    const ResponseWriter w = serve(request("GET", {{"Range", range}}));
    EXPECT_EQ(w.status(), 200) << range;
    EXPECT_EQ(w.bodyKind(), ResponseWriter::BodyKind::file);
    EXPECT_EQ(w.fileBodyLength(), 0U);
    EXPECT_EQ(header(w, "Content-Range"), "<absent>");
  }
}

TEST_F(FileServing, ConditionalTable) {
  // Rows give the method, the fields in order and the expected status. If-Modified-Since compares
  // whole seconds, so the mtime half a second past kAt meets kAt and kAfter with 304, and kBefore
  // with 200. All three HTTP date formats are accepted, while an unparsable date or a repeated
  // field makes the header ignored. The 304 applies only to GET and HEAD. If-Match and If-Range
  // match no entity tag, and If-Range holds only for the exact second.
  const struct {
    const char* method;
    Fields fields;
    int status;
  } cases[] = {
      {"GET", {{"If-Modified-Since", kAt}}, 304},  // the file's time in whole seconds
      {"GET", {{"If-Modified-Since", kAfter}}, 304},
      {"HEAD", {{"If-Modified-Since", kAt}}, 304},
      {"GET", {{"If-Modified-Since", kBefore}}, 200},
      {"GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"GET", {{"If-Modified-Since", kAt}, {"If-Modified-Since", kAt}}, 200},  // two members
      {"POST", {{"If-Modified-Since", kAt}}, 200},                             // GET and HEAD only
      {"GET", {{"If-Unmodified-Since", kBefore}}, 412},
      {"POST", {{"If-Unmodified-Since", kBefore}}, 412},
      {"GET", {{"If-Unmodified-Since", kAt}}, 200},
      {"GET", {{"If-Unmodified-Since", "not a date"}}, 200},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"abc\""}}, 412},  // we have no entity tag to match
      {"GET", {{"If-Match", "W/\"abc\""}}, 412},
      {"GET", {{"If-Match", "\"a,b\", *"}}, 200},
      {"GET", {{"If-Match", "garbage"}}, 412},
      {"GET", {{"If-Match", ""}}, 200},  // empty counts as absent
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"HEAD", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"DELETE", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\""}}, 200},
      {"GET", {{"If-None-Match", "\"abc\", W/\"def\""}}, 200},
      // Precedence: If-Match before If-Unmodified-Since and If-None-Match; If-None-Match
      // before If-Modified-Since; the failing step 2 before the 304 of step 4.
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}}, 200},
      {"GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kAt}}, 200},
      {"GET", {{"If-Unmodified-Since", kBefore}, {"If-Modified-Since", kAt}}, 412},
      {"GET", {{"If-Unmodified-Since", kAt}, {"If-None-Match", "*"}}, 304},
      // If-Range decides between the range and the whole file.
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", kAt}}, 206},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 206},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", kAfter}}, 200},  // exact second only
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", kBefore}}, 200},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"etag\""}}, 200},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "W/\"etag\""}}, 200},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "junk"}}, 200},
      {"GET", {{"Range", "bytes=500-"}, {"If-Range", kBefore}}, 200},
      {"GET", {{"If-Range", kBefore}}, 200},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Modified-Since", kAt}}, 304},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Unmodified-Since", kAt}}, 206},
      {"POST", {{"Range", "bytes=0-9"}}, 206},  // the method is not looked at
      // Field names in any case.
      {"GET", {{"if-modified-since", kAt}}, 304},
      {"GET", {{"IF-MATCH", "\"abc\""}}, 412},
      {"GET", {{"iF-nOnE-mAtCh", "*"}}, 304},
      {"GET", {{"if-unmodified-since", kBefore}}, 412},
      {"GET", {{"rAnGe", "bytes=0-9"}}, 206},
      {"GET", {{"RANGE", "bytes=0-9"}, {"if-range", kBefore}}, 200},
  };
  for (const auto& c : cases) {
    // The trace lists the method and fields, so a failing row names itself.
    std::string trace = c.method;
    for (const auto& [n, v] : c.fields) trace += " | " + n + ": " + v;
    SCOPED_TRACE(trace);
    const ResponseWriter w = serve(request(c.method, c.fields));
    ASSERT_EQ(w.status(), c.status);
    switch (c.status) {
      // 304 has an empty byte body, keeps Last-Modified and drops the handler's Content-Type.
      case 304:
        EXPECT_EQ(w.body(), "");
        EXPECT_EQ(w.bodyKind(), ResponseWriter::BodyKind::bytes);
        EXPECT_EQ(header(w, "Last-Modified"), kAt);
        EXPECT_EQ(header(w, "Content-Type"), "<absent>");
        break;
      // 412 is a plain-text error that drops Last-Modified and keeps the disposition.
      case 412:
        EXPECT_EQ(w.body(), "412 Precondition Failed\n");
        EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(header(w, "Last-Modified"), "<absent>");
        EXPECT_EQ(header(w, "Content-Disposition"), kDisposition);
        break;
      case 200:
        EXPECT_EQ(test::fileBody(w), content_);
        break;
      // Every 206 row asks for bytes=0-9.
      case 206:
        EXPECT_EQ(test::fileBody(w), content_.substr(0, 10));
        break;
      // No row expects another status, so reaching here fails the test.
      default:
        FAIL();
    }
  }
}

TEST_F(FileServing, HeadAnswersLikeGet) {
  // serveFile answers HEAD like GET, both without and with a Range: the same status, the same
  // header fields in the same order and the same file body length. Dropping the body is left to
  // the server.
  for (const Fields& fields : {Fields{}, Fields{{"Range", "bytes=1-2"}}}) {
    const ResponseWriter get = serve(request("GET", fields));
    const ResponseWriter head = serve(request("HEAD", fields));
    EXPECT_EQ(head.status(), get.status());
    // Copies the entries into a vector, so the comparison covers order as well as values.
    const auto fieldsOf = [](const ResponseWriter& w) {
      const auto e = w.sentHeaders().entries();
      return std::vector(e.begin(), e.end());
    };
    EXPECT_EQ(fieldsOf(head), fieldsOf(get));
    EXPECT_EQ(head.fileBodyLength(), get.fileBodyLength());
  }
}

TEST_F(FileServing, LastModifiedAbsentAtTheEpoch) {
  // An mtime of exactly 0 s and 0 ns counts as no time. Last-Modified is left out, and both
  // If-Modified-Since and If-Unmodified-Since are skipped, giving 200.
  test::writeFile(file_, content_, 0, 0);
  ResponseWriter w = serve(request("GET", {{"If-Modified-Since", kAt}}));
  EXPECT_EQ(w.status(), 200);  // no time to compare with
  EXPECT_EQ(header(w, "Last-Modified"), "<absent>");
  w = serve(request("GET", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}));
  EXPECT_EQ(w.status(), 200);

  // One nanosecond past the epoch counts as a time and is shown as its whole second.
  test::writeFile(file_, content_, 0, 1);  // a nanosecond past it is a time
  w = serve(request("GET"));
  EXPECT_EQ(header(w, "Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_F(FileServing, DirectoryRedirects) {
  // Rows give the request path, query, status and Location. The Location is the last path segment
  // plus a slash, with the query after '?' when there is one: "/x/a b" becomes "a%20b/", and "a:b"
  // gains "./" so its colon is not read as a scheme. A path already ending in '/' gets 403 instead
  // of a listing or another redirect.
  const struct {
    const char* path;
    const char* query;
    int status;
    const char* location;
  } cases[] = {
      {"/api/download", "file=docs&snapshot=Current+%28Now%29", 301,
       "download/?file=docs&snapshot=Current+%28Now%29"},
      {"/api/download", "", 301, "download/"},
      {"/x/a b", "", 301, "a%20b/"},
      {"/x/a:b", "q", 301, "./a:b/?q"},  // not a scheme
      {"/x/", "", 403, nullptr},         // no listing, no ever-longer redirects
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = request("GET");
    req.path = c.path;
    req.rawQuery = c.query;
    ResponseWriter w = downloadWriter();
    // The fixture's temp directory itself is the descriptor handed over.
    serveFile(w, req, openFd(dir_.path()));
    EXPECT_EQ(w.status(), c.status);
    if (c.location != nullptr) {
      EXPECT_EQ(header(w, "Location"), c.location);
      // Redirects drop Last-Modified as well.
      EXPECT_EQ(header(w, "Last-Modified"), "<absent>");
    } else {
      EXPECT_EQ(w.body(), "403 Forbidden\n");
    }
  }
}

TEST_F(FileServing, OnlyRegularFilesAreServed) {
  const auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO and /dev/null, a character device, both get 403.
  for (const std::filesystem::path& p : {fifo, std::filesystem::path("/dev/null")}) {
    ResponseWriter w = downloadWriter();
    // A stale Last-Modified is preset to show that the refusal removes it.
    w.header().set("Last-Modified", "x");
    serveFile(w, request("GET"), openFd(p));
    EXPECT_EQ(w.status(), 403) << p;
    EXPECT_EQ(w.body(), "403 Forbidden\n");
    EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(w, "Content-Disposition"), kDisposition);
    EXPECT_EQ(header(w, "Last-Modified"), "<absent>");
  }
}

// serveOpenError maps ENOENT and ENOTDIR to 404, EACCES, EPERM and EXDEV to 403, and the other
// errnos tried here to 500.
TEST(ServeOpenError, Table) {
  const struct {
    int err;
    int status;
    const char* body;
  } cases[] = {
      {ENOENT, 404, "404 page not found\n"},
      {ENOTDIR, 404, "404 page not found\n"},
      {EACCES, 403, "403 Forbidden\n"},
      {EPERM, 403, "403 Forbidden\n"},
      {EXDEV, 403, "403 Forbidden\n"},
      {EINVAL, 500, "500 Internal Server Error\n"},
      {ELOOP, 500, "500 Internal Server Error\n"},
      {EIO, 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ResponseWriter w = downloadWriter();
    // These preset fields describe a body the error reply does not carry. Each of them,
    // Content-Length included, must be gone afterwards, while nosniff is added and the disposition
    // is kept.
    for (const char* h : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) {
      w.header().set(h, "x");
    }
    w.header().set("Content-Length", "99");
    serveOpenError(w, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    for (const char* h :
         {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified", "Content-Length"}) {
      EXPECT_EQ(header(w, h), "<absent>") << h;
    }
    EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(w, "Content-Disposition"), kDisposition);
  }
}

}  // namespace
}  // namespace tidefold::http
