// The pipe between a worker writing a long body and the connection sending it: framing on the
// wire for each kind of request, the window that holds the producer back, and what ends it.
#include "http/body_pipe.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tidefold::http {
namespace {

using namespace std::chrono_literals;

// What one drain saw: the reply head up to its blank line, then the body bytes as framed on the
// wire.
struct Drained {
  std::string head;
  std::string body;
};

// Everything queued so far, written back at once; the head split from the body.
Drained drain(BodyPipe& pipe) {
  std::string all;
  for (const std::string& piece : pipe.takeQueued()) {
    all += piece;
    // Each piece is reported written in full, as a socket that took everything would, which opens
    // the window again.
    pipe.written(piece.size());
  }
  const auto end = all.find("\r\n\r\n");
  // With no blank line yet, everything counts as body and the head is empty.
  if (end == std::string::npos) return {"", all};
  return {all.substr(0, end + 4), all.substr(end + 4)};
}

TEST(BodyPipe, FramesTheBodyForItsRequest) {
  struct Case {
    const char* name;
    RequestFacts facts;
    bool ok;
    const char* body;  // on the wire after the head
    bool keepAlive;
  };
  const Case cases[] = {
      {"HTTP/1.1: chunks, then the last chunk",
       {11, true, false},
       true,
       "3\r\none\r\n3\r\ntwo\r\n4\r\ntail\r\n0\r\n\r\n",
       true},
      {"a handler that failed leaves the body open",
       {11, true, false},
       false,
       "3\r\none\r\n3\r\ntwo\r\n4\r\ntail\r\n",
       false},
      {"HTTP/1.0: bytes until the connection closes", {10, true, false}, true, "onetwotail", false},
      {"HEAD: the head alone", {11, true, true}, true, "", true},
  };
  const std::atomic<bool> stopping{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int wakes = 0;
    BodyPipe pipe(
        c.facts, 1024, [&] { ++wakes; }, nullptr, stopping);
    ResponseWriter w(&pipe, pipe.token());
    w.header().set("Content-Type", "text/plain");
    // A HEAD request takes no body bytes, so push reports false and "two" is never pushed.
    EXPECT_EQ(pipe.push(w, "one"), !c.facts.head);
    if (!c.facts.head) {
      EXPECT_TRUE(pipe.push(w, "two"));
    }
    EXPECT_EQ(wakes, 1) << "one wake until the consumer takes what waits";
    w.write("tail");
    // With ok false, the last chunk is left out, so the client sees an unfinished body and the
    // connection is not kept.
    pipe.finish(w, c.ok);
    EXPECT_TRUE(pipe.finished());
    const Drained d = drain(pipe);
    EXPECT_TRUE(d.head.starts_with("HTTP/1.1 200 OK\r\n")) << d.head;
    // Chunked framing is used only for HTTP/1.1; an HTTP/1.0 body ends with the close, which is
    // why keepAlive is false there.
    EXPECT_EQ(d.head.find("Transfer-Encoding: chunked") != std::string::npos, c.facts.version == 11)
        << d.head;
    EXPECT_EQ(d.body, c.body);
    EXPECT_EQ(pipe.keepAlive(), c.keepAlive);
  }
}

TEST(BodyPipe, ProducerWaitsForTheWindowAndStopsWhenTheClientGoes) {
  const std::atomic<bool> stopping{false};
  // A 16-byte window: one 32-byte push fills it alone.
  BodyPipe pipe(
      {11, true, false}, 16, [] {}, nullptr, stopping);
  ResponseWriter w(&pipe, pipe.token());
  ASSERT_TRUE(pipe.push(w, std::string(32, 'a')));  // past the window by itself
  EXPECT_FALSE(pipe.hasRoom());

  // This push must block until a drain makes room.
  auto second = std::async(std::launch::async, [&] { return pipe.push(w, "b"); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "pushed past a full window";
  const Drained first = drain(pipe);
  // 32 bytes are framed as one chunk with hex size "20".
  EXPECT_EQ(first.body, "20\r\n" + std::string(32, 'a') + "\r\n");
  EXPECT_TRUE(second.get());
  EXPECT_EQ(drain(pipe).body, "1\r\nb\r\n");

  ASSERT_TRUE(pipe.push(w, std::string(32, 'c')));
  auto third = std::async(std::launch::async, [&] { return pipe.push(w, "d"); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  // markGone wakes the blocked producer with false and requests stop on the pipe's token.
  pipe.markGone();
  EXPECT_FALSE(third.get());
  EXPECT_TRUE(pipe.token().stop_requested());
  EXPECT_FALSE(pipe.push(w, "e"));
}

TEST(BodyPipe, AStoppingServerEndsAWaitingProducer) {
  std::atomic<bool> stopping{false};
  BodyPipe pipe(
      {11, true, false}, 16, [] {}, nullptr, stopping);
  ResponseWriter w(&pipe, pipe.token());
  ASSERT_TRUE(pipe.push(w, std::string(32, 'a')));
  auto blocked = std::async(std::launch::async, [&] { return pipe.push(w, "b"); });
  // No drain or markGone happens: only the shared stopping flag can release the blocked push.
  stopping = true;
  EXPECT_FALSE(blocked.get());  // noticed within its periodic look
  EXPECT_TRUE(pipe.token().stop_requested());
}

}  // namespace
}  // namespace tidefold::http
