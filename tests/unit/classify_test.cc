#include "history/classify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "history/diff_runner.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

using namespace std::string_literals;

TEST(IsBinary, ExtensionTable) {
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {"docs/Report.PDF", true},
      {"backup.tar.gz", true},
      {"photos/.png", true},
      {"Photo.JPG", true},
      {"archive.TAR.GZ", true},
      {"a/b.c/slides.pptx", true},
      {"lib.so", true},
      {"notes.txt", false},
      {"Makefile", false},
      {"README", false},
      {"release.d/notes", false},
      {"dir.d/notes", false},
      {"file.", false},
      {"a.jpe", false},
      {"a.pdf ", false},
      {"", false},
      // Unicode lower case: U+0130 becomes "i" and the Kelvin sign "k".
      {"disk.\xC4\xB0SO", true},
      {"app.AP\xE2\x84\xAA", true},
      // Other non-ASCII never matches, even where dropping the high bit would spell a member.
      {"x.\xF0\xE4\xE6", false},
      {"x.\xC3\xA0pk", false},
      {"x.ap\xE2\x84", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBinary(c.path), c.want) << c.path;
}

TEST(SizeRule, LimitIsInclusive) {
  EXPECT_FALSE(isTooLarge(1048576));
  EXPECT_TRUE(isTooLarge(1048577));
}

// Swaps PATH for a directory of our own for the lifetime of the object.
class PathOverride {
 public:
  explicit PathOverride(const std::string& dir) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("PATH", dir.c_str(), 1);
  }
  ~PathOverride() {
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

void writeScript(const std::string& path, std::string_view body) {
  test::writeFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n"s.append(body));
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

class RunDiff : public ::testing::Test {
 protected:
  std::string file(const std::string& name, std::string_view content) {
    std::string p = tmp.str() + "/" + name;
    test::writeFile(p, content);
    return p;
  }
  test::TempDir tmp;
};

TEST_F(RunDiff, RealDiffOutputs) {
  const auto a = file("a.txt", "one\ntwo\n");
  const auto b = file("b.txt", "one\nTWO\n");
  const auto same = file("same.txt", "one\ntwo\n");

  const std::string d = runDiff(a, b);
  EXPECT_EQ(d.rfind("--- " + a + "\t", 0), 0U) << d;
  EXPECT_NE(d.find("\n+++ " + b + "\t"), std::string::npos) << d;
  EXPECT_NE(d.find("\n-two\n+TWO\n"), std::string::npos) << d;

  EXPECT_EQ(runDiff(a, same), "");
  EXPECT_EQ(runDiff("/dev/null", file("empty.txt", "")), "");

  // --text: bytes that look binary are still compared line by line.
  const auto bin1 = file("b1.txt", "x\0y\n"s);
  const auto bin2 = file("b2.txt", "x\0z\n"s);
  EXPECT_NE(runDiff(bin1, bin2).find("+x\0z\n"s), std::string::npos);

  // Trouble (exit status 2): the complaint on stderr is the text.
  const std::string missing = tmp.str() + "/missing.txt";
  const std::string err = runDiff(a, missing);
  EXPECT_NE(err.find(missing), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

TEST_F(RunDiff, NulInPathIsNotCutShort) {
  const auto a = file("a", "one\n");
  const auto b = file("b", "two\n");
  ASSERT_NE(runDiff(a, b), "");
  EXPECT_EQ(runDiff(a + "\0.x"s, b), "");
  EXPECT_EQ(runDiff(a, b + "\0"s), "");
}

TEST_F(RunDiff, NoDiffOnPathGivesEmptyText) {
  const auto a = file("a", "one\n");
  const auto b = file("b", "two\n");
  const PathOverride path(tmp.str());  // holds no diff
  EXPECT_EQ(runDiff(a, b), "");
}

TEST_F(RunDiff, ChildSeesExactArgsEmptyStdinOneStreamAndNoLeakedFds) {
  // An fd opened without O_CLOEXEC must still not reach diff.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_GE(::dup2(leaked, 57), 0);
  writeScript(tmp.str() + "/diff",
              "printf 'out1\\n'\n"
              "printf 'err2\\n' >&2\n"
              "printf 'out3:'; printf '%s|' \"$@\"\n"
              "printf 'stdin:'; cat; printf '\\n'\n"
              "printf 'mark:%s\\n' \"$TF_MARK\" >&2\n"
              "pwd\n"
              "if [ -e /dev/fd/57 ]; then echo leaked; fi\n"
              "exit 3\n");
  setenv("TF_MARK", "m1", 1);
  std::string got;
  {
    const PathOverride path(tmp.str());
    got = runDiff("old file", "new");
  }
  ::close(57);
  ::close(leaked);
  unsetenv("TF_MARK");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(got, "out1\nerr2\nout3:-u|--text|old file|new|stdin:\nmark:m1\n"s + cwd + "\n");
}

TEST_F(RunDiff, ManyRunsKeepTheirOrderAndLeaveNoChildren) {
  // Later runs finish first, so completion order differs from the order asked for.
  writeScript(tmp.str() + "/diff", "sleep \"0.0$4\"; printf '%s>%s' \"$3\" \"$4\"\n");
  std::vector<std::string> names;
  for (int i = 9; i >= 0; --i) names.push_back(std::to_string(i));
  std::vector<DiffPair> pairs;
  for (std::size_t i = 0; i < names.size(); ++i) pairs.emplace_back("/dev/null", names[i]);
  std::vector<std::string> texts;
  {
    const PathOverride path(tmp.str());
    texts = runDiffs(pairs);
  }
  ASSERT_EQ(texts.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(texts[i], "/dev/null>" + names[i]);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(runDiffs({}).empty());
}

}  // namespace
}  // namespace tidefold
