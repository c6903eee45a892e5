// What a handler fills in; the server turns it into bytes. Headers set after the status has been
// sent (writeHeader, or the first write) do not reach the client. Not thread-safe: one handler
// owns it at a time.
//
// A body is one of: bytes the handler wrote (kept whole, or, under a server that supplies a
// BodySink, sent in pieces once it outgrows streamAfterBytes), static bytes that outlive the
// program's serving (sent from where they are), or spans of an open file (sent with sendfile).
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "http/headers.h"

namespace tidefold::http {

class ResponseWriter;

// Where a long body's bytes go while its handler still runs. The server supplies one per request
// run on a worker thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Hands over body bytes; reply's status and headers are final from the first call on. First
  // waits while the connection already holds its window of unsent bytes. False once the client is
  // gone: nothing more will be sent.
  virtual bool push(const ResponseWriter& reply, std::string bytes) = 0;
  // Whether push would take bytes now without waiting (or the client is gone).
  virtual bool hasRoom() = 0;
};

// One piece of a file body: bytes of our own (a multipart part header), then length bytes of the
// file from offset.
struct FileSpan {
  std::string prefix;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class ResponseWriter {
 public:
  enum class BodyKind { bytes, staticBytes, file };

  ResponseWriter() = default;
  // sink may be null; stop is requested when the client goes away.
  ResponseWriter(BodySink* sink, std::stop_token stop) : sink_(sink), stop_(std::move(stop)) {}
  ResponseWriter(ResponseWriter&&) = default;
  ResponseWriter& operator=(ResponseWriter&&) = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Starts with the room of an earlier reply's headers (no fields).
  void reuseHeaders(Headers&& room) { headers_ = std::move(room); }
  // The headers, for their room, once the reply is serialized.
  Headers takeHeaders() { return std::move(headers_); }

  Headers& header() {
    // The head sent keeps its own copy only once the handler touches the headers again.
    if (status_ != 0 && !split_) {
      sent_ = headers_;
      split_ = true;
    }
    return headers_;
  }

  // Sends the status; later calls are ignored.
  void writeHeader(int status);
  // Appends body bytes, sending status 200 first when no status was sent. False once the client
  // is gone: a handler producing a long body may stop.
  bool write(std::string_view bytes);
  // Sends the head now, with the body so far, as the start of a body sent while it is written (no
  // Content-Length). Without a sink it does nothing.
  void flush();
  // Like write, for bytes that live as long as the program (the compiled-in page): they are sent
  // from where they are, not copied. fd, when not -1, holds the same bytes from its start and
  // stays open as long: they are sent from it with sendfile.
  void writeStatic(std::string_view bytes, int fd = -1);
  // The body is the spans of fd, then suffix. Sends status 200 first when no status was sent.
  // The server frames it (Content-Length is the sum); the handler sets every other header.
  void sendFile(UniqueFd fd, std::vector<FileSpan> spans, std::string suffix = {});
  // The body is length bytes of fd from offset (nothing when length is 0): a whole file or one
  // range, held without an allocation.
  void sendFile(UniqueFd fd, std::uint64_t offset, std::uint64_t length);

  // Ends the reply as broken: what was sent stays, the body is left unterminated and the
  // connection closes, so the client cannot take it for whole. Before any of it was sent, the
  // reply is a 500 instead.
  void abandon() { broken_ = true; }
  bool abandoned() const { return broken_; }

  // Requested once the client has gone away; long work stops when it sees it.
  const std::stop_token& stopToken() const { return stop_; }
  // Whether a write now returns without waiting for the client to read. A producer that can hold
  // back (the history's diffs) waits for this instead of blocking in write.
  bool ready() const { return sink_ == nullptr || gone_ || sink_->hasRoom(); }

  // The reply as it goes out.
  bool statusSent() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& sentHeaders() const { return split_ ? sent_ : headers_; }
  BodyKind bodyKind() const { return kind_; }
  // The bytes body not yet handed to the sink, or the static body.
  std::string_view body() const { return kind_ == BodyKind::staticBytes ? static_ : body_; }
  // The descriptor holding the static body, or -1.
  int staticFd() const { return kind_ == BodyKind::staticBytes ? staticFd_ : -1; }
  // Moves the bytes body out (what the sink has not taken).
  std::string takeBody() { return std::move(body_); }
  // True once part of the body went to the sink: the rest must follow it there.
  bool streamed() const { return streamed_; }
  // The file body.
  const UniqueFd& file() const { return file_; }
  UniqueFd takeFile() { return std::move(file_); }
  std::span<const FileSpan> fileSpans() const {
    return spans_.empty() ? std::span<const FileSpan>(&one_, one_.length > 0 ? 1 : 0) : spans_;
  }
  const std::string& fileSuffix() const { return suffix_; }
  // Total bytes of the file body.
  std::uint64_t fileBodyLength() const;

 private:
  void pushBody();

  Headers headers_;
  Headers sent_;  // the headers as sent, once they differ from headers_
  bool split_ = false;
  int status_ = 0;
  BodyKind kind_ = BodyKind::bytes;
  std::string body_;
  std::string_view static_;
  int staticFd_ = -1;
  UniqueFd file_;
  std::vector<FileSpan> spans_;
  FileSpan one_;  // the span of the one-span sendFile; none while its length is 0
  std::string suffix_;
  BodySink* sink_ = nullptr;
  bool streamed_ = false;
  bool gone_ = false;
  bool broken_ = false;
  std::stop_token stop_;
};

// The plain-text error reply: drops Content-Length, labels the reply as plain text with nosniff,
// sends code and writes msg plus a line feed.
void plainError(ResponseWriter& w, std::string_view msg, int code);

}  // namespace tidefold::http
