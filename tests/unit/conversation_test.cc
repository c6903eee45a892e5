// The connection protocol without sockets: requests read from bytes split at every point, folded
// and oversized fields, trailers, body caps and the requests that cannot be read.
#include "http/conversation.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/routes.h"
#include "base/constants.h"

namespace tidefold::http {
namespace {

using Kind = Conversation::Step::Kind;

// Each test builds its own conversations over one router and the server's default connection
// limits.
class ConversationTest : public ::testing::Test {
 protected:
  ConversationTest() {
    // The root route keeps no body bytes; "/keep4" keeps at most four.
    router_.handle("/", [](ResponseWriter&, const Request&) {});
    router_.handle(
        "/keep4", [](ResponseWriter&, const Request&) {}, Blocking::no, 4);
  }

  const ConnectionLimits limits_ = serverOptions().connection;

  // Feeds input in pieces of at most `piece` bytes and collects the steps until input runs out.
  std::vector<Conversation::Step> run(std::string_view input, std::size_t piece) {
    Conversation conv(router_, limits_);
    std::vector<Conversation::Step> steps;
    std::size_t fed = 0;
    for (;;) {
      Conversation::Step s = conv.next();
      if (s.kind == Kind::readMore) {
        // Stops only when the conversation asks for more input and none is left. Steps before that
        // point have already been collected.
        if (fed == input.size()) break;
        const std::size_t n = std::min(piece, input.size() - fed);
        // prepareInput hands out room for n bytes, and commitInput makes them visible to the next
        // call of next().
        std::copy_n(input.data() + fed, n, conv.prepareInput(n));
        conv.commitInput(n);
        fed += n;
        continue;
      }
      // A reject ends the connection, so no later step can follow it.
      const bool end = s.kind == Kind::reject;
      steps.push_back(std::move(s));
      if (end) break;
    }
    return steps;
  }

  Router router_;
};

TEST_F(ConversationTest, RequestsReadTheSameWhereverTheInputIsSplit) {
  const std::string input =
      "POST /keep4?a=%20b HTTP/1.1\r\nHost: h\r\nX-Folded: one\r\n two\r\n\tthree\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"
      "2\r\nab\r\n3;ext=1\r\ncde\r\n0\r\nX-Trailer: t\r\n folded\r\n\r\n"
      "GET /a%2Fb HTTP/1.1\r\nhost: h\r\n\r\n";
  // Every piece size is tried, from single bytes up to the whole input, so every boundary lands
  // inside a line, a fold, a chunk or a trailer.
  for (std::size_t piece = 1; piece <= input.size(); ++piece) {
    const auto steps = run(input, piece);
    ASSERT_EQ(steps.size(), 2U) << piece;
    ASSERT_EQ(steps[0].kind, Kind::handle) << piece;
    const Request& a = steps[0].request;
    EXPECT_EQ(a.method, "POST");
    EXPECT_EQ(a.path, "/keep4");
    EXPECT_EQ(a.rawQuery, "a=%20b");
    // Each fold, whether CRLF or tab-led, shows up as three spaces between the parts.
    EXPECT_EQ(*a.headers.find("x-folded"), "one   two   three") << piece;
    // The chunks "ab" and "cde" join to "abcde"; the four-byte cap of /keep4 leaves "abcd" and
    // marks the body truncated.
    EXPECT_EQ(a.body, "abcd");
    EXPECT_TRUE(a.bodyTruncated);
    // Trailer fields are read and checked, but they are not merged into the request's headers.
    EXPECT_FALSE(a.headers.has("X-Trailer"));
    ASSERT_EQ(steps[1].kind, Kind::handle) << piece;
    // The encoded slash in "/a%2Fb" is decoded into the path.
    EXPECT_EQ(steps[1].request.path, "/a/b");
  }
}

TEST_F(ConversationTest, BareLineFeedsEndLinesAsCrlfDoes) {
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"all bare", "GET /a?q HTTP/1.1\nHost: h\nX-Folded: one\n two\n\n"},
      {"mixed", "GET /a?q HTTP/1.1\r\nHost: h\nX-Folded: one\r\n two\n\r\n"},
      {"bare end after CRLF lines", "GET /a?q HTTP/1.1\r\nHost: h\r\nX-Folded: one\r\n two\r\n\n"},
  };
  for (const auto& c : cases) {
    // Doubling the input checks that the bare-LF ending leaves the second request starting at its
    // own first byte.
    const std::string input = c.input + c.input;  // pipelined: the second starts where it should
    for (std::size_t piece = 1; piece <= input.size(); ++piece) {
      const auto steps = run(input, piece);
      ASSERT_EQ(steps.size(), 2U) << c.name << " " << piece;
      for (const auto& s : steps) {
        ASSERT_EQ(s.kind, Kind::handle) << c.name << " " << piece;
        EXPECT_EQ(s.request.path, "/a");
        EXPECT_EQ(s.request.rawQuery, "q");
        EXPECT_EQ(*s.request.headers.find("host"), "h") << c.name;
        EXPECT_EQ(*s.request.headers.find("x-folded"), "one   two") << c.name;
      }
    }
  }
}

// Two 80 KB partial heads cannot both fit the 100 KB budget. The budget is shared through the
// pointer, so conversations draw on it and give it back.
TEST_F(ConversationTest, UnfinishedHeadsShareOneBudget) {
  ConnectionLimits limits = limits_;
  limits.freeInput = 16 * 1024;
  InputBudget budget(100 * 1024);
  const std::string partial = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(80 * 1024, 'x');
  auto feed = [&](Conversation& c, std::string_view bytes) {
    c.append(bytes.data(), bytes.size());
    return c.next();
  };
  auto first = std::make_unique<Conversation>(router_, limits, &budget);
  EXPECT_EQ(feed(*first, partial).kind, Kind::readMore);
  // The budget is spent: a second huge head is refused, an ordinary request still goes through.
  Conversation second(router_, limits, &budget);
  const auto refused = feed(second, partial);
  ASSERT_EQ(refused.kind, Kind::reject);
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 431 "));
  Conversation small(router_, limits, &budget);
  // The short request goes through even with the budget spent.
  EXPECT_EQ(feed(small, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").kind, Kind::handle);
  // A connection that goes gives its share back.
  first.reset();
  Conversation third(router_, limits, &budget);
  EXPECT_EQ(feed(third, partial).kind, Kind::readMore);
  // So does one whose head is read whole, once its reply is out.
  EXPECT_EQ(feed(third, "\r\n\r\n").kind, Kind::handle);
  // Calling next() after the handled request releases the share that third held, so fourth can
  // take it.
  EXPECT_EQ(third.next().kind, Kind::readMore);
  Conversation fourth(router_, limits, &budget);
  EXPECT_EQ(feed(fourth, partial).kind, Kind::readMore);
}

TEST_F(ConversationTest, FieldsAreBoundOnlyByTheBlockSize) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Field lengths that make the block exactly maxHeaderBytes long.
  const std::size_t valueFill =
      maxHeaderBytes - head.size() - std::string_view("V: \r\n\r\n").size();
  const std::size_t nameFill =
      maxHeaderBytes - head.size() - std::string_view(": v\r\n\r\n").size();
  const struct {
    const char* name;
    std::string input;
    Kind want;
  } cases[] = {
      {"name filling the block", head + std::string(nameFill, 'n') + ": v\r\n\r\n", Kind::handle},
      {"value filling the block", head + "V: " + std::string(valueFill, 'v') + "\r\n\r\n",
       Kind::handle},
      {"one byte over", head + "V: " + std::string(valueFill + 1, 'v') + "\r\n\r\n", Kind::reject},
      {"folded value", head + "V: a\r\n " + std::string(100000, 'v') + "\r\n\r\n", Kind::handle},
      {"many fields",
       head +
           [] {
             std::string s;
             for (int i = 0; i < 60000; ++i) s += "F" + std::to_string(i) + ": v\r\n";
             return s;
           }() +
           "\r\n",
       Kind::handle},
      {"no end in sight", head + std::string(maxHeaderBytes, 'x'), Kind::reject},
      {"trailer of 100 KB",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " +
           std::string(100000, 't') + "\r\n\r\n",
       Kind::handle},
      {"trailer past the block size",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " +
           std::string(maxHeaderBytes, 't') + "\r\n\r\n",
       Kind::reject},
  };
  // Only the length of the whole block is bounded. A long folded value, 60000 fields and a 100 KB
  // trailer are all accepted, and only going past maxHeaderBytes is refused.
  for (const auto& c : cases) {
    const auto steps = run(c.input, 65536);
    ASSERT_EQ(steps.size(), 1U) << c.name;
    EXPECT_EQ(steps[0].kind, c.want) << c.name;
    if (c.want == Kind::reject) {
      EXPECT_TRUE(steps[0].bytes.starts_with("HTTP/1.1 431 ")) << c.name;
    }
  }
}

TEST_F(ConversationTest, RequestsThatCannotBeReadEndTheConnection) {
  const struct {
    const char* input;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "400"},  // HTTP/1.1 needs Host
      {"GET nope HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
      {"PUT * HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
      {"G@T / HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffffffffffffffff\r\n",
       "400"},
  };
  for (const auto& c : cases) {
    const auto steps = run(c.input, 1 << 20);
    ASSERT_EQ(steps.size(), 1U) << c.input;
    EXPECT_EQ(steps[0].kind, Kind::reject) << c.input;
    // Bytes 9 to 11 hold the status code that follows "HTTP/1.1 ".
    EXPECT_EQ(steps[0].bytes.substr(9, 3), c.status) << c.input;
  }
}

TEST_F(ConversationTest, EarlyRepliesContinueAndBodiesNobodyKeeps) {
  const auto steps =
      run("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"
          "GET //x?q HTTP/1.1\r\nHost: h\r\n\r\n"
          "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"
          "GET / HTTP/1.0\r\n\r\n",
          7);
  // Five steps come from four requests, because the 100-continue request yields a sendContinue
  // step and then a handle step.
  ASSERT_EQ(steps.size(), 5U);
  // "OPTIONS *" is answered by the conversation itself, without reaching a handler.
  EXPECT_EQ(steps[0].kind, Kind::respond);
  EXPECT_EQ(steps[0].reply.status(), 200);
  EXPECT_EQ(steps[1].kind, Kind::respond);
  EXPECT_EQ(steps[1].reply.status(), 301);
  // The doubled leading slash is redirected with the query kept.
  EXPECT_EQ(*steps[1].reply.sentHeaders().find("Location"), "/x?q");
  EXPECT_EQ(steps[2].kind, Kind::sendContinue);
  ASSERT_EQ(steps[3].kind, Kind::handle);
  EXPECT_EQ(steps[3].request.body, "");  // "/" keeps no body
  EXPECT_TRUE(steps[3].request.bodyTruncated);
  EXPECT_EQ(steps[4].kind, Kind::handle);  // HTTP/1.0 needs no Host
}

// Connections of one thread read their requests into memory the thread's last request left: none
// may see a field, target or body of another's (the user header above all).
TEST_F(ConversationTest, ConnectionsOfOneThreadKeepTheirRequestsApart) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The entries are copied into plain pairs so that the whole header list can be compared at once.
  auto fields = [](const Request& r) {
    return Fields(r.headers.entries().begin(), r.headers.entries().end());
  };
  auto feed = [](Conversation& c, std::string_view text) { c.append(text.data(), text.size()); };
  Conversation a(router_, limits_);
  Conversation b(router_, limits_);

  feed(a,
       "POST /keep4?user=alice HTTP/1.1\r\nHost: h\r\nX-QZ-User-ID: alice\r\n"
       "Content-Length: 6\r\n\r\nsecret");
  Conversation::Step first = a.next();
  ASSERT_EQ(first.kind, Kind::handle);
  // The six-byte body is cut to the four bytes that /keep4 keeps.
  EXPECT_EQ(first.request.body, "secr");
  // Handing the request back lets a's next request reuse its storage. That reuse is what the
  // following steps probe for leftovers.
  a.recycle(std::move(first.request));

  // b's head is split around a's next request, which reuses what a's first one left.
  feed(b, "GET / HTTP/1.1\r\nHo");
  EXPECT_EQ(b.next().kind, Kind::readMore);
  feed(a, "GET /keep4 HTTP/1.1\r\nHost: a\r\n\r\n");
  Conversation::Step second = a.next();
  ASSERT_EQ(second.kind, Kind::handle);
  // Only its own Host may appear here. Alice's user header and her Content-Length must not carry
  // over from the recycled request.
  EXPECT_EQ(fields(second.request), (Fields{{"Host", "a"}}));
  EXPECT_EQ(second.request.rawQuery, "");
  EXPECT_EQ(second.request.body, "");
  EXPECT_FALSE(second.request.bodyTruncated);
  a.recycle(std::move(second.request));

  // b's head was split before a reused its memory, so b's request must still read "Host: b" and
  // nothing of a's.
  feed(b, "st: b\r\n\r\n");
  const Conversation::Step third = b.next();
  ASSERT_EQ(third.kind, Kind::handle);
  EXPECT_EQ(third.request.target, "/");
  EXPECT_EQ(fields(third.request), (Fields{{"Host", "b"}}));
  EXPECT_EQ(third.request.body, "");
  // a has no unread bytes left, so it asks for more input.
  EXPECT_EQ(a.next().kind, Kind::readMore);
}

}  // namespace
}  // namespace tidefold::http
