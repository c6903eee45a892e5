// Non-blocking reads and writes on a connection's socket, each behind one call that reports as an
// error_code what the system call said: would_block when the socket has nothing (or no room) now,
// eof when the peer closed, else the failure. The one place that loops on EINTR.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/os.h"
#include "http/thread_spare.h"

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

  bool empty() const { return head_ == items_.size(); }
  void clear();
  // A string whose memory held bytes already sent (a reply's head), for the next reply's bytes:
  // the thread's, whose spare strings are the outboxes' alone.
  static std::string takeRoom() { return std::move(threadSpare<std::string>()); }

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
    // Bytes it owns, sent from ownedSent on; else bytes (memory that outlives the outbox, or
    // fileBytes). No view into owned is kept: a short string's bytes move with the item.
    std::string owned;
    std::size_t ownedSent = 0;
    std::string_view bytes;
    int fd = -1;  // a file span when >= 0
    off_t offset = 0;
    std::uint64_t left = 0;
    off_t cachedTo = 0;  // the file's bytes before this were found in memory
    bool blind = false;  // not looked at first: the file system cannot tell, or it is in memory
    FileBytes fileBytes = nullptr;  // a short file span read into memory

    std::string_view unsent() const {
      return owned.empty() ? bytes : std::string_view(owned).substr(ownedSent);
    }
    void sent(std::size_t n) {
      if (owned.empty()) {
        bytes.remove_prefix(n);
      } else {
        ownedSent += n;
      }
    }
  };
  // Turns the short file spans among the next gathered pieces into bytes while they are in memory.
  void readShortFiles();
  std::size_t sendBytes(int sock, error_code& ec);
  std::size_t sendFile(int sock, Item& item, error_code& ec);

  Item& front() { return items_[head_]; }
  const Item& front() const { return items_[head_]; }
  std::span<Item> queued() { return std::span(items_).subspan(head_); }
  // A new last item, in the thread's spare list when this one has no memory.
  Item& push();
  // Drops the first item, keeping its string as the thread's room when that is short.
  void popFront();

  Os& os_;
  // The items from head_ on are still to go; the ones before it are sent and emptied.
  std::vector<Item> items_;
  std::size_t head_ = 0;
};

}  // namespace tidefold::http
