#include "history/classify.h"

#include <string>

#include <gtest/gtest.h>

namespace tidefold {
namespace {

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

}  // namespace
}  // namespace tidefold
