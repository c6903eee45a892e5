// The socket writer and reader over a socket pair: every kind of piece arrives in order however
// little the socket takes at a time, and the failures come back as the codes the session acts on.
#include "http/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include "base/constants.h"
#include "base/fd.h"

namespace tidefold::http {
namespace {

struct Pair {
  UniqueFd ours;
  UniqueFd theirs;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
};

UniqueFd fileWith(const std::string& text) {
  char path[] = "/tmp/tf-sockio-XXXXXX";
  UniqueFd fd(::mkstemp(path));
  ::unlink(path);
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return fd;
}

// Sends everything out holds through p, reading as it goes; what arrived.
std::string sendAll(Outbox& out, Pair& p) {
  std::string got;
  char buf[65536];
  error_code ec;
  for (int rounds = 0; rounds < 10000 && !out.empty(); ++rounds) {
    out.trySend(p.ours.get(), ec);
    if (ec) {
      EXPECT_EQ(ec, boost::asio::error::would_block) << ec.message();
      if (ec != boost::asio::error::would_block) return got;
    }
    for (;;) {
      const std::size_t n = tryRecv(p.theirs.get(), buf, sizeof buf, ec);
      if (ec) break;
      got.append(buf, n);
    }
  }
  EXPECT_TRUE(out.empty());
  for (error_code rec; !rec;) {
    const std::size_t n = tryRecv(p.theirs.get(), buf, sizeof buf, rec);
    got.append(buf, n);
  }
  return got;
}

TEST(SocketIo, SendsEveryPieceInOrderThroughAFullSocket) {
  Pair p;
  const std::string big(300000, 'x');
  const UniqueFd file = fileWith("0123456789" + big);
  Outbox out;
  out.add("head;");
  out.addView("static;");
  out.add(std::string());  // nothing, and no trouble
  out.addFile(file.get(), 10, big.size());
  out.add(";prefix;");
  out.addFile(file.get(), 2, 3);
  out.add(";end");

  const std::string got = sendAll(out, p);
  EXPECT_EQ(got, "head;static;" + big + ";prefix;234;end");
}

// Short spans in memory go out as bytes with the head, longer ones by sendfile; the bytes on the
// wire are the same on both sides of the bound, also when spans share it.
TEST(SocketIo, ShortFileSpansEitherSideOfTheInlineBound) {
  const std::size_t bound = inlineFileBytes;
  const std::vector<std::vector<std::size_t>> cases = {
      {0},
      {1},
      {bound - 1},
      {bound},
      {bound + 1},
      {bound / 2, bound / 2},
      {bound / 2, bound / 2 + 1},
  };
  std::string text(2 * bound + 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  const UniqueFd file = fileWith(text);
  for (const auto& spans : cases) {
    Pair p;
    Outbox out;
    out.add("head;");
    std::string want = "head;";
    std::size_t at = 0;
    for (const std::size_t n : spans) {
      out.addFile(file.get(), static_cast<off_t>(at), n);
      want += text.substr(at, n);
      at += n + 1;
    }
    out.add(";end");
    EXPECT_EQ(sendAll(out, p), want + ";end") << spans.size() << " spans, first " << spans[0];
  }
}

// Short file bytes read in wait in memory while the socket is full; replies sent meanwhile on
// the same thread get memory of their own, and the waiting bytes go out as they were read.
TEST(SocketIo, ShortFileBytesWaitingForRoomAreTheirOwn) {
  const auto textOf = [](char c) { return std::string(3000, c); };
  const UniqueFd fileA = fileWith(textOf('a'));
  Pair full;
  std::string filler;
  for (error_code ec; !ec;) {
    Outbox fill;
    fill.add(std::string(4096, 'f'));
    filler += std::string(fill.trySend(full.ours.get(), ec), 'f');
  }
  Outbox waiting;
  waiting.addFile(fileA.get(), 0, 3000);
  error_code ec;
  EXPECT_EQ(waiting.trySend(full.ours.get(), ec), 0U);
  ASSERT_EQ(ec, boost::asio::error::would_block);

  for (const char c : {'b', 'c'}) {
    const UniqueFd other = fileWith(textOf(c));
    Pair p;
    Outbox out;
    out.addFile(other.get(), 0, 3000);
    EXPECT_EQ(sendAll(out, p), textOf(c));
  }
  EXPECT_EQ(sendAll(waiting, full), filler + textOf('a'));
}

TEST(SocketIo, ReportsWhatTheSessionActsOn) {
  {
    Pair p;
    char buf[16];
    error_code ec;
    EXPECT_EQ(tryRecv(p.ours.get(), buf, sizeof buf, ec), 0U);
    EXPECT_EQ(ec, boost::asio::error::would_block) << "nothing there yet";
    p.theirs.reset();
    tryRecv(p.ours.get(), buf, sizeof buf, ec);
    EXPECT_EQ(ec, boost::asio::error::eof) << "the peer closed";
  }
  {
    Pair p;
    const UniqueFd file = fileWith("short");
    Outbox out;
    out.addFile(file.get(), 0, 100);
    error_code ec;
    EXPECT_EQ(out.trySend(p.ours.get(), ec), 5U);
    EXPECT_EQ(ec, fileEndedEarly()) << "a file that shrank under its reply";
  }
  {
    Pair p;
    p.theirs.reset();
    Outbox out;
    out.add("anyone?");
    error_code ec;
    out.trySend(p.ours.get(), ec);  // no SIGPIPE: the process lives on
    EXPECT_EQ(ec, boost::asio::error::broken_pipe);
  }
}

// An OS whose page cache answers every look with err.
struct CacheSays : Os {
  explicit CacheSays(int e) : err(e) {}
  ssize_t readCached(int, void*, std::size_t, off_t) override { return -err; }
  int err;
};

// File bytes not in memory stop the writer before the file (the head is sent) and name what to
// read; once read they go out. A file system that cannot tell is sent from at once, and so is a
// memory file (the page), short or long, whatever a look would say.
TEST(SocketIo, FileBytesNotInMemoryAreLeftToBeRead) {
  const struct {
    int err;
    bool memoryFile;
    std::size_t size;
  } cases[] = {{EAGAIN, false, 100000},
               {EOPNOTSUPP, false, 100000},
               {EAGAIN, true, 100000},
               {EAGAIN, true, 10}};
  for (const auto& c : cases) {
    const std::string text(c.size, 'f');
    Pair p;
    const UniqueFd file = fileWith("xx" + text);
    CacheSays cache(c.err);
    Outbox out(cache);
    out.add("head;");
    if (c.memoryFile) {
      out.addMemoryFile(file.get(), 2, text.size());
    } else {
      out.addFile(file.get(), 2, text.size());
    }
    if (c.err == EAGAIN && !c.memoryFile) {
      error_code ec;
      EXPECT_EQ(out.trySend(p.ours.get(), ec), 5U);
      ASSERT_EQ(ec, fileNotCached());
      const Outbox::FileRange cold = out.coldSpan();
      EXPECT_EQ(cold.fd, file.get());
      EXPECT_EQ(cold.offset, 2U);
      EXPECT_EQ(cold.length, text.size());
      out.markFetched();
    }
    EXPECT_EQ(sendAll(out, p), "head;" + text) << c.err << " " << c.memoryFile << " " << c.size;
  }
}

}  // namespace
}  // namespace tidefold::http
