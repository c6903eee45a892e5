/*
 * Checks detectContentType against a table of inputs and their expected MIME types, and checks
 * that only the first 512 bytes decide the answer.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

namespace tidefold::http {
namespace {

TEST(DetectContentType, Table) {
  using namespace std::string_literals;
  // The data field is a std::string and some rows use the s literal, so inputs keep embedded NUL
  // bytes that a const char* would cut off.
  const struct {
    std::string data;
    const char* want;
  } cases[] = {
      {"{\"error\":\"Missing X-QZ-User-ID\"}\n", "text/plain; charset=utf-8"},
      {"[]\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" must be followed by space or ">"
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp41isom"s,
       "video/mp4"},
      {"\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
      {"plain text\twith tab\r\n", "text/plain; charset=utf-8"},
      {"text with \x01 control", "application/octet-stream"},
      {"\0\0\0\0"s, "application/octet-stream"},
      {"快照扫描错误", "text/plain; charset=utf-8"},
  };
  // Each failing case prints its own input, so a bad row can be found without an index.
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.want) << c.data;
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  // This is 512 'a' bytes followed by 0x01 at index 512. A control byte inside the window gives
  // application/octet-stream, as the table shows, so getting text/plain here means the byte past
  // 512 was never read.
  std::string data(512, 'a');
  data.push_back('\x01');
  EXPECT_EQ(detectContentType(data), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tidefold::http
