/*
 * Records a handler's status and body for the server to serialize; the first status set sticks,
 * and any body call sets 200 if none was set. Once a bytes body has gone to the sink past
 * streamAfterBytes its kind is fixed: a later writeStatic copies its bytes and sendFile is
 * ignored.
 */
#include "http/response_writer.h"

#include "base/constants.h"

namespace tidefold::http {

void ResponseWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
}

bool ResponseWriter::write(std::string_view bytes) {
  writeHeader(200);
  if (gone_) return false;
  if (kind_ != BodyKind::bytes) {
    // Mixing kinds makes the whole body plain bytes; only tests do it.
    body_.assign(body());
    kind_ = BodyKind::bytes;
    static_ = {};
    file_.reset();
    spans_.clear();
    one_.length = 0;
  }
  body_.append(bytes);
  if (body_.size() > streamAfterBytes) pushBody();
  // False when the sink refused bytes or when the client's stop was requested, so a long producer
  // can quit early.
  return !gone_ && !stop_.stop_requested();
}

void ResponseWriter::flush() {
  writeHeader(200);
  if (kind_ == BodyKind::bytes && !gone_) pushBody();
}

void ResponseWriter::pushBody() {
  if (sink_ == nullptr) return;
  streamed_ = true;
  if (!sink_->push(*this, std::move(body_))) gone_ = true;
  // Leaves the moved-from string empty for the next appends.
  body_.clear();
}

void ResponseWriter::writeStatic(std::string_view bytes, int fd) {
  // Only an untouched reply can point at static bytes; otherwise they are copied like any write.
  if (kind_ == BodyKind::bytes && body_.empty() && !streamed_) {
    writeHeader(200);
    kind_ = BodyKind::staticBytes;
    static_ = bytes;
    staticFd_ = fd;
    return;
  }
  write(bytes);
}

void ResponseWriter::sendFile(UniqueFd fd, std::vector<FileSpan> spans, std::string suffix) {
  writeHeader(200);
  if (streamed_) return;  // a streamed body cannot change kind
  body_.clear();
  static_ = {};
  kind_ = BodyKind::file;
  file_ = std::move(fd);
  spans_ = std::move(spans);
  // Clears an earlier one-span body so fileSpans reports spans_, or nothing.
  one_.length = 0;
  suffix_ = std::move(suffix);
}

void ResponseWriter::sendFile(UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
  sendFile(std::move(fd), std::vector<FileSpan>{});
  if (kind_ != BodyKind::file) return;  // a streamed body cannot change kind
  one_.offset = offset;
  one_.length = length;
}

std::uint64_t ResponseWriter::fileBodyLength() const {
  std::uint64_t n = suffix_.size();
  // Example: prefixes of 40 and 38 bytes with lengths 100 and 50, plus a 30-byte suffix, give 258.
  for (const FileSpan& s : fileSpans()) n += s.prefix.size() + s.length;
  return n;
}

void plainError(ResponseWriter& w, std::string_view msg, int code) {
  w.header().erase("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(msg);
  body.push_back('\n');
  w.write(body);
}

}  // namespace tidefold::http
