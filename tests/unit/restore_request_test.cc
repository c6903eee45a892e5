#include "api/restore_request.h"

#include "base/constants.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tidefold {
namespace {

using namespace std::string_literals;

struct Want {
  std::string target;
  std::string snapshot;
};

// want nullopt: the body must be refused.
struct Case {
  std::string body;
  std::optional<Want> want;
};

void check(const std::string& body, const std::optional<Want>& want) {
  SCOPED_TRACE(body.size() > 200 ? body.substr(0, 200) + "..." : body);
  const Result<RestoreRequest> got = decodeRestoreRequest(body);
  if (!want) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "Invalid JSON");
    return;
  }
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().TargetFile, want->target);
  EXPECT_EQ(got.value().SnapshotName, want->snapshot);
}

TEST(DecodeRestoreRequest, ShapesAndTypes) {
  const Case cases[] = {
      {R"({"target_file":"docs/a.txt","snapshot_name":"u1.2024"})", Want{"docs/a.txt", "u1.2024"}},
      {"{}", Want{}},
      {"null", Want{}},  // a bare null leaves both empty
      {" \r\n\tnull ", Want{}},
      {"", std::nullopt},
      {" \n\t\r ", std::nullopt},
      {"[1]", std::nullopt},
      {"[]", std::nullopt},
      {R"("docs/a.txt")", std::nullopt},
      {"5", std::nullopt},
      {"-1.5e3", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {R"({"target_file": 5})", std::nullopt},
      {R"({"target_file": 1.5})", std::nullopt},
      {R"({"target_file": true})", std::nullopt},
      {R"({"snapshot_name": []})", std::nullopt},
      {R"({"snapshot_name": {}})", std::nullopt},
      {R"({"SNAPSHOT_NAME": {"x":1}})", std::nullopt},  // a folded key is just as strict
      // null leaves the field as it was.
      {R"({"target_file": null})", Want{}},
      {R"({"target_file":"a","target_file":null})", Want{"a", ""}},
      // Other keys, and whatever they hold, are skipped.
      {R"({"x":1,"y":true,"z":null,"target_file":"a","w":"s"})", Want{"a", ""}},
      {R"({"x":{"target_file":5,"y":[1,{"snapshot_name":[]}],"z":{}},"target_file":"a"})",
       Want{"a", ""}},
      {R"({"x":{"target_file":"nested"},"y":[{"snapshot_name":"nested"}]})", Want{}},
  };
  for (const auto& c : cases) check(c.body, c.want);
}

TEST(DecodeRestoreRequest, OnlyTheFirstValueCounts) {
  const Case cases[] = {
      {R"({"target_file":"a"} {"target_file":"b"})", Want{"a", ""}},
      {"{\"target_file\":\"a\"}}}]garbage\xff\"", Want{"a", ""}},
      {"null{", Want{}},
      {"nullnull", Want{}},
      {R"({"target_file":"a"})" + std::string(100000, '['), Want{"a", ""}},
      // A fault inside the first value still counts.
      {"{", std::nullopt},
      {R"({"target_file":"a")", std::nullopt},
      {R"({"target_file":"a",})", std::nullopt},
      {R"({"target_file":"a" "b"})", std::nullopt},
      {R"({'target_file':'a'})", std::nullopt},
      {R"({"target_file":"a\x"})", std::nullopt},
      {"{\"target_file\":\"a\nb\"}", std::nullopt},  // a raw control character
      {"nul", std::nullopt},
      {"[", std::nullopt},
      // Numbers beyond the double range are refused even under an ignored key.
      {R"({"x":1e999,"target_file":"a"})", std::nullopt},
  };
  for (const auto& c : cases) check(c.body, c.want);
}

TEST(DecodeRestoreRequest, KeysMatchExactlyThenFolded) {
  const Case cases[] = {
      {R"({"Target_File":"a","SNAPSHOT_NAME":"s"})", Want{"a", "s"}},
      {R"({"tArGeT_fIlE":"a","Snapshot_Name":"s"})", Want{"a", "s"}},
      // The later of two keys wins, folded or not.
      {R"({"target_file":"a","target_file":"b"})", Want{"b", ""}},
      {R"({"target_file":"a","TARGET_FILE":"b"})", Want{"b", ""}},
      {R"({"TARGET_FILE":"a","target_file":"b"})", Want{"b", ""}},
      // U+017F folds to "s"; it may be written raw or escaped.
      {"{\"\xC5\xBFnapshot_name\":\"s\"}", Want{"", "s"}},
      {R"({"\u017Fnap\u017Fhot_name":"s"})", Want{"", "s"}},
      {R"({"snap\u0073hot_name":"s"})", Want{"", "s"}},
      // Near misses are other keys.
      {"{\"\xE2\x84\xAA"
       "arget_file\":\"a\"}",
       Want{}},                                    // Kelvin sign folds to k, not t
      {"{\"target_f\xC4\xB0le\":\"a\"}", Want{}},  // dotted capital I does not fold to i
      {"{\"target_f\xC4\xB1le\":\"a\"}", Want{}},  // nor does dotless i
      {R"({"target_file ":"a","targetfile":"b","target-file":"c"})", Want{}},
      {R"({"target_file\u0000":"a","":"b"})", Want{}},
  };
  for (const auto& c : cases) check(c.body, c.want);
}

TEST(DecodeRestoreRequest, StringsDecodeToUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"("a+b.txt")", "a+b.txt"},
      {R"("100%.txt")", "100%.txt"},
      {R"("x&y;#z.txt")", "x&y;#z.txt"},
      {R"("\u5feb\u7167.txt")", "快照.txt"},
      {"\"快照.txt\"", "快照.txt"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", "a\0b"s},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      // Unpaired surrogates and invalid UTF-8 read as U+FFFD, one per bad byte.
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xC3\"", fffd},
      {"\"\xC0\xAF\"", fffd + fffd},                        // overlong
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},             // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // past U+10FFFF
      // An escaped backslash is not the start of an escape.
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\" + fffd},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"target_file":)" + c.body + "}";
    check(body, Want{c.want, ""});
  }
  // Invalid bytes under other keys and after the value do not spoil the body.
  check("{\"x\":\"\xFF\",\"snapshot_name\":\"s\"}\xFF", Want{"", "s"});
  // Outside strings they are still a syntax error.
  check("{\xFF}", std::nullopt);
}

TEST(DecodeRestoreRequest, DeepNestingIsRefusedWithoutRecursion) {
  check(std::string(100000, '['), std::nullopt);
  check(std::string(100000, '{'), std::nullopt);
  const auto nested = [](int depth) {  // depth containers in all, the top object included
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           R"(,"target_file":"a"})";
  };
  check(nested(maxRestoreBodyDepth), Want{"a", ""});
  check(nested(maxRestoreBodyDepth + 1), std::nullopt);
  // Deep nesting after the first value is never looked at.
  check("null" + std::string(100000, '['), Want{});
}

}  // namespace
}  // namespace tidefold
