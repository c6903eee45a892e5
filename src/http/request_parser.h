// Reads one request at a time from a connection's bytes. Not thread-safe; one per connection.
//
// Beast does the parsing, but its limits are not ours: its field container stores name and
// value lengths in 16 bits, and it refuses a folded (obs-fold) value beyond 4 KB. Here the
// header block counts only as a whole: any block up to the given limit is read however it is split
// into fields, and so is a chunked body's trailer. Fields go straight into our own Request, and
// folded lines are unfolded in place (each CRLF before the continuation becomes two spaces) before
// Beast sees them.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "http/request.h"

namespace tidefold::http {

class RequestParser {
 public:
  enum class Status {
    needMore,  // every byte given was consumed or must be given again with more after it
    header,    // the header is complete (reported once); parse again for the body
    done,      // the request is complete
    failed,    // the request cannot be read; failure() says how to answer
  };

  struct Failure {
    int status;             // 400, 431 or 501
    std::string_view text;  // the reply's reason phrase
  };

  // maxHeaderBytes bounds the header block and a chunked body's trailer; beyond it, 431.
  explicit RequestParser(std::size_t maxHeaderBytes);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses from the front of data, which it may change in place (unfolding). consumed is set to
  // the bytes used up; the rest must be passed again, with what arrives later appended.
  Status parse(char* data, std::size_t size, std::size_t& consumed);

  // Whether the current request's header has been read whole.
  bool headerDone() const;
  // Once the header is complete: the request as read so far, and its framing facts.
  Request& request();
  unsigned version() const;
  bool keepAlive() const;
  // Whether a body is still to come (Content-Length above zero, or chunked).
  bool expectsBody() const;
  const Failure& failure() const;

  // Body bytes beyond cap are read and dropped, and the request is marked bodyTruncated.
  void setBodyCap(std::size_t cap);

  // Gets ready for the next request on the same connection; until its first bytes, the parser's
  // state is the thread's spare.
  void reset();
  // Takes back a request handed out once its handler is done, so the next one read on this thread
  // reuses its memory (fields up to keptRequestField bytes each).
  void recycle(Request&& used);

 private:
  struct Impl;
  // The state of the request being read; none between requests.
  Impl& impl() const;
  void acquire() const;

  std::size_t maxHeaderBytes_;
  mutable std::unique_ptr<Impl> impl_;
};

}  // namespace tidefold::http
