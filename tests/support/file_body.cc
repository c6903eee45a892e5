/*
 * Rebuilds, for a test, the body a writer holds as spans of a descriptor. Each span's prefix is
 * followed by its file bytes, read with pread at the span's offset, and the suffix comes last.
 */
#include "support/file_body.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tidefold::test {

std::string fileBody(const http::ResponseWriter& w) {
  std::string out;
  for (const http::FileSpan& s : w.fileSpans()) {
    out.append(s.prefix);
    std::string bytes(s.length, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(w.file().get(), bytes.data() + got, bytes.size() - got,
                                static_cast<off_t>(s.offset + got));
      // End of file or an error stops the span short; the check below reports the gap, and the
      // bytes read so far are still appended.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, s.length) << "span at " << s.offset << " runs past the file";
    out.append(bytes, 0, got);
  }
  out.append(w.fileSuffix());
  return out;
}

}  // namespace tidefold::test
