// What a handler fills in; the server turns it into bytes. Headers set after the status has been
// sent (writeHeader, or the first write) do not reach the client. Not thread-safe: one handler
// owns it at a time.
#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"

namespace tidefold::http {

class ResponseWriter {
 public:
  Headers& header() { return headers_; }

  // Sends the status; later calls are ignored.
  void writeHeader(int status);
  // Appends body bytes, sending status 200 first when no status was sent.
  void write(std::string_view bytes);
  // Like write, for bytes that live as long as the program (the compiled-in page): they are sent
  // from where they are, not copied.
  void writeStatic(std::string_view bytes);

  // The reply as it goes out.
  bool statusSent() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& sentHeaders() const { return statusSent() ? sent_ : headers_; }
  bool bodyIsStatic() const { return static_.data() != nullptr; }
  std::string_view body() const { return bodyIsStatic() ? static_ : body_; }
  // Moves an owned body out; a static body stays readable through body().
  std::string takeBody() { return std::move(body_); }

 private:
  Headers headers_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  std::string_view static_;  // set only while the whole body is static
};

// The plain-text error reply: drops Content-Length, labels the reply as plain text with nosniff,
// sends code and writes msg plus a line feed.
void plainError(ResponseWriter& w, std::string_view msg, int code);

}  // namespace tidefold::http
