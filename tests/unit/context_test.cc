/*
 * Checks how contextOf turns a request's user header and its file query value into a user id, a
 * cleaned relative path and an absolute path under mountRoot/home/uid, here with "/m" as the mount
 * root. Refusals follow a fixed order: a missing or empty user header is reported first, then a
 * missing, empty or undecodable file value, then a bad path or user id. parseContext takes a file
 * value that is already extracted and applies no query decoding to it.
 */
#include "api/context.h"

#include <gtest/gtest.h>

namespace tidefold {
namespace {

// A null uid leaves the header out altogether; the mixed-case name checks that the lookup ignores
// case.
http::Request makeRequest(const char* uid, std::string rawQuery) {
  http::Request r;
  if (uid != nullptr) r.headers.add("X-Qz-User-Id", uid);
  r.rawQuery = std::move(rawQuery);
  return r;
}

TEST(ParseContext, AcceptsAndCleans) {
  const struct {
    const char* query;
    const char* rel;
    const char* abs;
  } cases[] = {
      {"file=docs/report.txt", "docs/report.txt", "/m/home/u1/docs/report.txt"},
      {"file=%2F", "", "/m/home/u1"},
      {"file=.", ".", "/m/home/u1"},
      {"file=a//b/./c/", "a/b/c", "/m/home/u1/a/b/c"},
      {"file=%5Cdocs%5Ca.txt", "docs\\a.txt", "/m/home/u1/docs\\a.txt"},
      {"file=%5C%5Cx", "\\x", "/m/home/u1/\\x"},
      {"file=/%5Cx", "x", "/m/home/u1/x"},
      {"file=/../../docs/x", "docs/x", "/m/home/u1/docs/x"},
      {"file=a/../b", "b", "/m/home/u1/b"},
      {"file=%2Fa", "a", "/m/home/u1/a"},
      {"file=a+b", "a b", "/m/home/u1/a b"},
      {"file=x&file=y", "x", "/m/home/u1/x"},
  };
  // For example "a//b/./c/" collapses to "a/b/c". Leading slashes and ".." segments above the root
  // are dropped, and a backslash is kept as an ordinary character. Only the first file value
  // counts.
  for (const auto& c : cases) {
    const auto ctx = contextOf(makeRequest("u1", c.query), "/m");
    ASSERT_TRUE(ctx.ok()) << c.query << ": " << ctx.error().message;
    EXPECT_EQ(ctx.value().uid, "u1");
    EXPECT_EQ(ctx.value().cleanRelPath, c.rel) << c.query;
    EXPECT_EQ(ctx.value().absRealFile, c.abs) << c.query;
  }
}

TEST(ParseContext, RefusalsInOrder) {
  const struct {
    const char* uid;  // nullptr: no header
    const char* query;
    const char* want;
  } cases[] = {
      {nullptr, "", "Missing X-QZ-User-ID"},     {nullptr, "file=../x", "Missing X-QZ-User-ID"},
      {"", "file=a", "Missing X-QZ-User-ID"},    {"u1", "", "Missing file parameter"},
      {"u1", "file=", "Missing file parameter"}, {"u1", "file=%zz", "Missing file parameter"},
      {"../x", "", "Missing file parameter"},    {"u1", "file=../x", "Invalid path"},
      {"u1", "file=notes..txt", "Invalid path"}, {"u1", "file=a..b", "Invalid path"},
      {"../other", "file=a", "Invalid path"},    {"a/b", "file=a", "Invalid path"},
      {".", "file=a", "Invalid path"},           {"..", "file=a", "Invalid path"},
  };
  // "../x" with an empty query reports the missing file, not the bad user: the file value is
  // checked before the user id is judged.
  for (const auto& c : cases) {
    const auto ctx = contextOf(makeRequest(c.uid, c.query), "/m");
    ASSERT_FALSE(ctx.ok()) << c.query;
    EXPECT_EQ(ctx.error().message, c.want) << (c.uid ? c.uid : "(none)") << " " << c.query;
  }
}

// Only the first header value is used, even when it is empty and a later one is not.
TEST(ParseContext, HeaderIsCaseInsensitiveAndFirstValueCounts) {
  http::Request r;
  r.headers.add("x-qz-user-id", "first");
  r.headers.add("X-QZ-User-ID", "second");
  r.rawQuery = "file=a";
  const auto ctx = contextOf(r, "/m");
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx.value().uid, "first");

  http::Request empty;
  empty.headers.add("X-QZ-User-ID", "");
  empty.headers.add("X-QZ-User-ID", "later");
  empty.rawQuery = "file=a";
  EXPECT_EQ(contextOf(empty, "/m").error().message, "Missing X-QZ-User-ID");
}

TEST(ParseContext, AFileValueIsTakenAsItStands) {
  // A restore names its file in its body: no query rules apply to it.
  const std::string uid = "u1";
  // No plus, percent or ampersand handling applies, so each raw string comes back unchanged.
  for (const std::string_view raw : {"a+b", "a%41", "x&y=z", "#t"}) {
    const auto ctx = parseContext(&uid, raw, "/m");
    ASSERT_TRUE(ctx.ok()) << raw;
    EXPECT_EQ(ctx.value().cleanRelPath, raw);
  }
  EXPECT_EQ(parseContext(&uid, "", "/m").error().message, "Missing file parameter");
}

// The user id is neither trimmed nor case-folded, so its spaces reach the absolute path.
TEST(ParseContext, UidIsTakenUnchanged) {
  const auto ctx = contextOf(makeRequest(" Bob.Smith ", "file=a"), "/m");
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx.value().uid, " Bob.Smith ");
  EXPECT_EQ(ctx.value().absRealFile, "/m/home/ Bob.Smith /a");
}

}  // namespace
}  // namespace tidefold
