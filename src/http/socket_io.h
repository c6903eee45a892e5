// Non-blocking reads and writes on a connection's socket, each behind one call that reports as an
// error_code what the system call said: would_block when the socket has nothing (or no room) now,
// eof when the peer closed, else the failure. The one place that loops on EINTR.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace tidefold::http {

using error_code = boost::system::error_code;

// A file whose bytes ended before the span promised to send: the reply cannot be completed.
error_code fileEndedEarly();

// Reads what sock holds now, up to n bytes.
std::size_t tryRecv(int sock, char* buf, std::size_t n, error_code& ec);

// The bytes of a reply waiting to go out, in order: bytes it owns, bytes that outlive it (the
// compiled-in page), and spans of an open file. Not thread-safe; one per connection.
class Outbox {
 public:
  void add(std::string bytes);
  void addView(std::string_view bytes);
  // length bytes of fd from offset; fd stays open until they are sent.
  void addFile(int fd, std::uint64_t offset, std::uint64_t length);

  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  // Sends as much as the socket takes now, bytes before a file span marked MSG_MORE so they share
  // its first packet. Returns the bytes sent; ec is clear when everything went.
  std::size_t trySend(int sock, error_code& ec);

 private:
  struct Item {
    std::string owned;
    std::string_view bytes;  // into owned, or into memory that outlives the outbox
    int fd = -1;             // a file span when >= 0
    off_t offset = 0;
    std::uint64_t left = 0;
  };
  std::size_t sendBytes(int sock, error_code& ec);
  std::size_t sendFile(int sock, Item& item, error_code& ec);

  std::deque<Item> items_;
};

}  // namespace tidefold::http
