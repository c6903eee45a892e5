// Non-blocking reads and writes on a connection's socket, each behind one call that reports as an
// error_code what the system call said: would_block when the socket has nothing (or no room) now,
// eof when the peer closed, else the failure. The one place that loops on EINTR.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/os.h"

namespace tidefold::http {

using error_code = boost::system::error_code;

// A file whose bytes ended before the span promised to send: the reply cannot be completed.
error_code fileEndedEarly();

// The next file bytes to send are not in memory: sending them now would wait for the disk.
error_code fileNotCached();

// Reads what sock holds now, up to n bytes.
std::size_t tryRecv(int sock, char* buf, std::size_t n, error_code& ec);

// Frees the memory of a short file span read in; the thread's spare buffer goes back to the
// thread.
struct FreeFileBytes {
  bool spare = false;
  void operator()(char* p) const noexcept;
};

// The bytes of a reply waiting to go out, in order: bytes it owns, bytes that outlive it (the
// compiled-in page), and spans of an open file. Not thread-safe; one per connection.
class Outbox {
 public:
  // os tells which file bytes are in memory.
  explicit Outbox(Os& os = Os::real()) : os_(os) {}

  void add(std::string bytes);
  void addView(std::string_view bytes);
  // length bytes of fd from offset; fd stays open until they are sent.
  void addFile(int fd, std::uint64_t offset, std::uint64_t length);
  // The same for a file held in memory (a memory file): sent with sendfile, never looked at first.
  void addMemoryFile(int fd, std::uint64_t offset, std::uint64_t length);

  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  // A string whose memory held bytes already sent (a reply's head), for the next reply's bytes.
  std::string takeRoom() { return std::move(room_); }

  // Sends as much as the socket takes now, bytes before a file span marked MSG_MORE so they share
  // its first packet. A short file span already in memory is read and sent with the bytes around
  // it. Returns the bytes sent; ec is clear when everything went, fileNotCached() when the next
  // file bytes would have to come from the disk (see coldSpan).
  std::size_t trySend(int sock, error_code& ec);

  // After fileNotCached(): the file bytes that are not in memory.
  struct FileRange {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  FileRange coldSpan() const;
  // Those bytes were read into memory (or are to be sent as they are): trySend sends them
  // without looking again.
  void markFetched();

 private:
  using FileBytes = std::unique_ptr<char[], FreeFileBytes>;
  static FileBytes fileBytesFor(std::size_t size);

  struct Item {
    std::string owned;
    std::string_view bytes;  // into owned, or into memory that outlives the outbox
    int fd = -1;             // a file span when >= 0
    off_t offset = 0;
    std::uint64_t left = 0;
    off_t cachedTo = 0;  // the file's bytes before this were found in memory
    bool blind = false;  // not looked at first: the file system cannot tell, or it is in memory
    FileBytes fileBytes = nullptr;  // a short file span read into memory
  };
  // Turns the short file spans among the next gathered pieces into bytes while they are in memory.
  void readShortFiles();
  std::size_t sendBytes(int sock, error_code& ec);
  std::size_t sendFile(int sock, Item& item, error_code& ec);

  // Drops the first item, keeping its string as room when that is short.
  void popFront();

  Os& os_;
  std::deque<Item> items_;
  std::string room_;
};

}  // namespace tidefold::http
