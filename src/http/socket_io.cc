#include "http/socket_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <boost/asio/error.hpp>

#include "base/constants.h"

namespace tidefold::http {
namespace {

// Runs call until it is not interrupted; a negative result becomes ec.
template <class Call>
std::size_t retrying(Call call, error_code& ec) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = errno == EAGAIN || errno == EWOULDBLOCK
             ? error_code(boost::asio::error::would_block)
             : error_code(errno, boost::system::system_category());
    return 0;
  }
}

// Pieces of memory gathered into one sendmsg.
constexpr std::size_t kMaxGather = 64;

enum class InMemory { yes, no, unknown };

// Whether [offset, offset + length) is in the page cache, by its first and last page. A page
// missing in between still makes sendfile wait; the spans looked at are short enough for that
// to be rare and brief.
InMemory inMemory(Os& os, int fd, off_t offset, std::uint64_t length) {
  char byte = 0;
  for (const off_t at : {offset, offset + static_cast<off_t>(length) - 1}) {
    const ssize_t got = os.readCached(fd, &byte, 1, at);
    if (got == -EAGAIN) return InMemory::no;
    // Another error shows again in sendfile, where it ends the reply.
    if (got < 0) return InMemory::unknown;
  }
  return InMemory::yes;
}

}  // namespace

error_code fileEndedEarly() {
  return boost::system::errc::make_error_code(boost::system::errc::no_message_available);
}

error_code fileNotCached() {
  return boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again);
}

std::size_t tryRecv(int sock, char* buf, std::size_t n, error_code& ec) {
  const std::size_t got = retrying([&] { return ::recv(sock, buf, n, MSG_DONTWAIT); }, ec);
  if (!ec && got == 0 && n > 0) ec = boost::asio::error::eof;
  return got;
}

Outbox::Item& Outbox::push() {
  if (items_.capacity() == 0) items_ = std::move(threadSpare<std::vector<Item>>());
  return items_.emplace_back();
}

void Outbox::add(std::string bytes) {
  if (bytes.empty()) return;
  Item& item = push();
  item.owned = std::move(bytes);
}

void Outbox::addView(std::string_view bytes) {
  if (!bytes.empty()) push().bytes = bytes;
}

void Outbox::addFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  Item& item = push();
  item.fd = fd;
  item.offset = static_cast<off_t>(offset);
  item.left = length;
}

void Outbox::addMemoryFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  addFile(fd, offset, length);
  items_.back().blind = true;
}

void Outbox::clear() {
  items_.clear();
  head_ = 0;
}

std::size_t Outbox::trySend(int sock, error_code& ec) {
  ec = {};
  std::size_t total = 0;
  while (!empty() && !ec) {
    readShortFiles();
    total += front().fd >= 0 ? sendFile(sock, front(), ec) : sendBytes(sock, ec);
  }
  return total;
}

Outbox::FileRange Outbox::coldSpan() const {
  if (empty() || front().fd < 0) return {};
  const Item& item = front();
  return {item.fd, static_cast<std::uint64_t>(item.offset),
          std::min<std::uint64_t>(item.left, sendfileStep)};
}

void Outbox::markFetched() {
  if (empty() || front().fd < 0) return;
  Item& item = front();
  item.cachedTo =
      item.offset + static_cast<off_t>(std::min<std::uint64_t>(item.left, sendfileStep));
}

namespace {

// One buffer of inlineFileBytes per thread for short file spans. The reply that takes it is
// nearly always sent at once and gives it back, so a short download allocates nothing, where a
// block of this size would be a slow path of the allocator every time. While it is out (a client
// that reads slowly), other replies get buffers of their own size.
struct SpareFileBytes {
  std::unique_ptr<char[]> free;
  bool out = false;
};
thread_local SpareFileBytes spareFileBytes;

}  // namespace

void FreeFileBytes::operator()(char* p) const noexcept {
  SpareFileBytes& s = spareFileBytes;
  if (spare && !s.free) {
    s.free.reset(p);
    s.out = false;
  } else {
    std::default_delete<char[]>()(p);
  }
}

Outbox::FileBytes Outbox::fileBytesFor(std::size_t size) {
  SpareFileBytes& s = spareFileBytes;
  if (!s.out) {
    if (!s.free) s.free = std::make_unique_for_overwrite<char[]>(inlineFileBytes);
    s.out = true;
    return FileBytes(s.free.release(), FreeFileBytes{true});
  }
  return FileBytes(std::make_unique_for_overwrite<char[]>(size).release(), FreeFileBytes{});
}

void Outbox::readShortFiles() {
  std::size_t count = 0;
  std::size_t room = inlineFileBytes;
  for (Item& item : queued()) {
    if (count++ == kMaxGather) return;
    if (item.fd < 0) continue;
    if (item.blind || item.left > room) return;
    const auto size = static_cast<std::size_t>(item.left);
    FileBytes bytes = fileBytesFor(size);
    const ssize_t got = os_.readCached(item.fd, bytes.get(), size, item.offset);
    if (got == -EOPNOTSUPP) item.blind = true;
    // Partly on disk, or shorter than promised: sendFile finds out which.
    if (got != static_cast<ssize_t>(size)) return;
    room -= size;
    item.fd = -1;
    item.fileBytes = std::move(bytes);
    item.bytes = {item.fileBytes.get(), size};
  }
}

std::size_t Outbox::sendBytes(int sock, error_code& ec) {
  std::array<iovec, kMaxGather> iov{};
  std::size_t count = 0;
  bool fileNext = false;
  for (const Item& item : queued()) {
    if (item.fd >= 0) {
      fileNext = true;
      break;
    }
    if (count == iov.size()) break;
    const std::string_view bytes = item.unsent();
    iov[count++] = iovec{const_cast<char*>(bytes.data()), bytes.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (fileNext ? MSG_MORE : 0);
  const std::size_t sent = retrying([&] { return ::sendmsg(sock, &msg, flags); }, ec);
  if (!ec && sent == 0) ec = boost::asio::error::would_block;  // a stream socket took nothing
  std::size_t left = sent;
  while (left > 0) {
    Item& first = front();
    const std::size_t n = std::min(left, first.unsent().size());
    first.sent(n);
    left -= n;
    if (first.unsent().empty()) popFront();
  }
  return sent;
}

std::size_t Outbox::sendFile(int sock, Item& item, error_code& ec) {
  std::uint64_t step = std::min<std::uint64_t>(item.left, sendfileStep);
  // sendfile waits while the kernel reads from the disk, and so would every other connection of
  // this thread: bytes not in memory are left to the caller to have read elsewhere.
  if (!item.blind && item.offset >= item.cachedTo) {
    const std::uint64_t span = std::min<std::uint64_t>(item.left, cacheProbeSpan);
    switch (inMemory(os_, item.fd, item.offset, span)) {
      case InMemory::no:
        ec = fileNotCached();
        return 0;
      case InMemory::unknown:
        item.blind = true;
        break;
      case InMemory::yes:
        item.cachedTo = item.offset + static_cast<off_t>(span);
        break;
    }
  }
  if (!item.blind) step = std::min<std::uint64_t>(step, item.cachedTo - item.offset);
  const std::size_t sent =
      retrying([&] { return ::sendfile(sock, item.fd, &item.offset, step); }, ec);
  if (ec) return 0;
  // The file shrank: the promised length cannot be kept.
  if (sent == 0) ec = fileEndedEarly();
  item.left -= sent;
  if (item.left == 0) popFront();
  return sent;
}

void Outbox::popFront() {
  Item& first = front();
  std::string& room = threadSpare<std::string>();
  if (first.owned.capacity() > room.capacity() && first.owned.capacity() <= keptReplyRoom) {
    room = std::move(first.owned);
  }
  if (++head_ == items_.size()) {
    // Sent whole: the list's memory becomes the thread's spare (the outboxes' alone).
    clear();
    threadSpare<std::vector<Item>>() = std::move(items_);
    return;
  }
  // Its bytes go now, not when the rest is sent.
  std::string().swap(first.owned);
  first.fileBytes.reset();
}

}  // namespace tidefold::http
