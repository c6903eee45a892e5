#include "http/request_parser.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>

#include "base/constants.h"
#include "http/thread_spare.h"

namespace tidefold::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Sv = boost::beast::string_view;

// The offset just past the first CRLFCRLF in data[from, size), or npos.
std::size_t findBlockEnd(const char* data, std::size_t size, std::size_t from) {
  for (std::size_t i = from; i + 3 < size; ++i) {
    const void* cr = std::memchr(data + i, '\r', size - 3 - i);
    if (cr == nullptr) return std::string_view::npos;
    i = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
    if (data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') return i + 4;
  }
  return std::string_view::npos;
}

// The offset just past the header block's empty line in data[from, size), or npos. Lines may end
// in CRLF or a bare LF.
std::size_t findHeadEnd(const char* data, std::size_t size, std::size_t from) {
  for (std::size_t i = from; i < size; ++i) {
    const void* lf = std::memchr(data + i, '\n', size - i);
    if (lf == nullptr) return std::string_view::npos;
    i = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
    if (i + 1 < size && data[i + 1] == '\n') return i + 2;
    if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// Beast accepts only CRLF: a block with bare LF line ends is copied with CRLF instead.
bool hasBareLf(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const void* lf = std::memchr(data + i, '\n', size - i);
    if (lf == nullptr) return false;
    i = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
    if (i == 0 || data[i - 1] != '\r') return true;
  }
  return false;
}

std::string withCrlf(const char* data, std::size_t size) {
  std::string out;
  out.reserve(size + size / 8);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out.push_back('\r');
    out.push_back(data[i]);
  }
  return out;
}

// Turns every obs-fold (CRLF and the spaces or tabs after it) in data[begin, end) into spaces, so
// the folded value reads as one line of the same length.
void unfold(char* data, std::size_t begin, std::size_t end) {
  // p: where to look for the LF of the next CRLF, which needs a byte before it and after it.
  std::size_t p = begin + 1;
  while (p + 1 < end) {
    const void* lf = std::memchr(data + p, '\n', end - 1 - p);
    if (lf == nullptr) return;
    p = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
    if (data[p - 1] != '\r' || (data[p + 1] != ' ' && data[p + 1] != '\t')) {
      ++p;
      continue;
    }
    data[p - 1] = ' ';
    data[p] = ' ';
    std::size_t k = p + 1;
    for (; k < end && (data[k] == ' ' || data[k] == '\t'); ++k) data[k] = ' ';
    p = k + 1;
  }
}

class Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& req) : req_(req) {
    header_limit(std::numeric_limits<std::uint32_t>::max());
    body_limit(boost::none);
  }

  std::size_t cap = 0;
  unsigned httpVersion = 11;
  bool inTrailer = false;
  bool unsupportedCoding = false;
  std::uint64_t chunkLeft = 0;
  bool sawChunk = false;

 private:
  void on_request_impl(bhttp::verb, Sv method, Sv target, int version, error_code&) override {
    httpVersion = static_cast<unsigned>(version);
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
  }

  void on_response_impl(int, Sv, int, error_code&) override {}

  void on_field_impl(bhttp::field f, Sv name, Sv value, error_code& ec) override {
    if (inTrailer) return;  // no handler reads trailers
    if (f == bhttp::field::transfer_encoding) {
      // Only "chunked" is understood; anything else leaves the body's length unknown.
      if (!boost::beast::iequals(value, "chunked")) {
        unsupportedCoding = true;
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
    }
    req_.headers.add({name.data(), name.size()}, {value.data(), value.size()});
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(Sv body, error_code&) override {
    keep(body);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, Sv, error_code&) override {
    chunkLeft = size;
    sawChunk = true;
    if (size == 0) inTrailer = true;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, Sv body, error_code&) override {
    keep(body);
    chunkLeft -= body.size();
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  void keep(Sv body) {
    const std::size_t room = cap > req_.body.size() ? cap - req_.body.size() : 0;
    if (body.size() > room) req_.bodyTruncated = true;
    req_.body.append(body.data(), std::min(room, body.size()));
  }

  Request& req_;
};

}  // namespace

struct RequestParser::Impl {
  Impl() { reset(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Ready for a new request: nothing of the last one is read.
  void reset() {
    req = Request{};
    parser.emplace(req);
    scanned = 0;
    headerReported = false;
    trailerReady = false;
  }

  std::size_t maxHeaderBytes = 0;
  Request req;
  std::optional<Parser> parser;
  std::size_t scanned = 0;  // header: bytes already searched for the block's end
  bool headerReported = false;
  bool trailerReady = false;  // the trailer has been found whole and unfolded
  Failure failure{400, "Bad Request"};

  Status fail(int status, std::string_view text) {
    failure = Failure{status, text};
    return Status::failed;
  }

  Status parseHeader(char* data, std::size_t size, std::size_t& consumed);
  Status parseBody(char* data, std::size_t size, std::size_t& consumed);
  // At a chunk-size line: when it is the last chunk, waits for its whole trailer and unfolds it.
  std::optional<Status> prepareTrailer(char* data, std::size_t size);
};

RequestParser::RequestParser(std::size_t maxHeaderBytes) : maxHeaderBytes_(maxHeaderBytes) {}
RequestParser::~RequestParser() = default;

RequestParser::Impl& RequestParser::impl() const {
  if (!impl_) [[unlikely]] {
    acquire();
  }
  return *impl_;
}

void RequestParser::acquire() const {
  // Between requests a connection holds no parser: it takes the thread's spare (the request
  // parsers' alone), which the last request this thread read left ready.
  impl_ = std::move(threadSpare<std::unique_ptr<Impl>>());
  if (!impl_) impl_ = std::make_unique<Impl>();
  impl_->maxHeaderBytes = maxHeaderBytes_;
}

void RequestParser::reset() {
  if (!impl_) return;
  impl_->reset();
  threadSpare<std::unique_ptr<Impl>>() = std::move(impl_);
}

void RequestParser::recycle(Request&& used) {
  // Into the parser that reads this thread's next request: this one's, or the thread's spare.
  Impl* next = impl_ ? impl_.get() : threadSpare<std::unique_ptr<Impl>>().get();
  // Only before the next request has begun.
  if (next == nullptr || next->parser->got_some() || !next->req.method.empty()) return;
  Request& req = next->req;
  req = std::move(used);
  for (std::string* s : {&req.method, &req.target, &req.path, &req.rawQuery, &req.body}) {
    if (s->capacity() > keptRequestField) {
      std::string().swap(*s);
    } else {
      s->clear();
    }
  }
  req.headers.clear(keptHeaderBytes);
  req.bodyTruncated = false;
}

Request& RequestParser::request() { return impl().req; }
bool RequestParser::headerDone() const { return impl_ && impl_->parser->is_header_done(); }
unsigned RequestParser::version() const { return impl().parser->httpVersion; }
bool RequestParser::keepAlive() const { return impl().parser->keep_alive(); }
const RequestParser::Failure& RequestParser::failure() const { return impl().failure; }
void RequestParser::setBodyCap(std::size_t cap) { impl().parser->cap = cap; }

bool RequestParser::expectsBody() const {
  const Parser& p = *impl().parser;
  if (p.is_done()) return false;
  return p.chunked() || p.content_length().value_or(0) > 0;
}

RequestParser::Status RequestParser::parse(char* data, std::size_t size, std::size_t& consumed) {
  consumed = 0;
  // Nothing of a next request yet: the connection stays without a parser.
  if (size == 0 && !impl_) return Status::needMore;
  Impl& im = impl();
  if (!im.parser->is_header_done()) return im.parseHeader(data, size, consumed);
  return im.parseBody(data, size, consumed);
}

RequestParser::Status RequestParser::Impl::parseHeader(char* data, std::size_t size,
                                                       std::size_t& consumed) {
  const std::size_t end = findHeadEnd(data, size, scanned);
  if (end == std::string_view::npos) {
    if (size > maxHeaderBytes) return fail(431, "Request Header Fields Too Large");
    scanned = size >= 2 ? size - 2 : 0;
    return Status::needMore;
  }
  if (end > maxHeaderBytes) return fail(431, "Request Header Fields Too Large");
  std::string copy;
  char* block = data;
  std::size_t blockSize = end;
  if (hasBareLf(data, end)) {
    copy = withCrlf(data, end);
    block = copy.data();
    blockSize = copy.size();
  }
  unfold(block, 0, blockSize - 2);
  error_code ec;
  const std::size_t used = parser->put(boost::asio::const_buffer(block, blockSize), ec);
  if (ec || !parser->is_header_done() || used != blockSize) {
    if (parser->unsupportedCoding) return fail(501, "Not Implemented");
    return fail(400, "Bad Request");
  }
  consumed = end;
  headerReported = true;
  return Status::header;
}

std::optional<RequestParser::Status> RequestParser::Impl::prepareTrailer(char* data,
                                                                         std::size_t size) {
  std::size_t i = 0;
  if (parser->sawChunk) {
    if (size < 2) return Status::needMore;
    i = 2;  // the CRLF that ends the previous chunk's data; Beast checks it
  }
  const std::size_t digits = i;
  while (i < size && data[i] == '0') ++i;
  if (i == size) return Status::needMore;
  const bool hex = std::isxdigit(static_cast<unsigned char>(data[i])) != 0;
  if (i == digits || hex) return std::nullopt;  // not the last chunk (or malformed: Beast says)
  const void* lf = std::memchr(data + i, '\n', size - i);
  if (lf == nullptr) return Status::needMore;
  const std::size_t lineEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
  const std::size_t eom =
      lineEnd >= 2 ? findBlockEnd(data, size, lineEnd - 2) : std::string_view::npos;
  if (eom == std::string_view::npos) {
    if (size - lineEnd > maxHeaderBytes) return fail(431, "Request Header Fields Too Large");
    return Status::needMore;
  }
  if (eom - lineEnd > maxHeaderBytes) return fail(431, "Request Header Fields Too Large");
  if (eom - lineEnd > 2) unfold(data, lineEnd, eom - 2);
  trailerReady = true;
  return std::nullopt;
}

RequestParser::Status RequestParser::Impl::parseBody(char* data, std::size_t size,
                                                     std::size_t& consumed) {
  // Beast stops after each element (it is not eager), so the trailer can be prepared before the
  // call that reads it.
  while (!parser->is_done()) {
    if (parser->chunked() && parser->chunkLeft == 0 && !trailerReady) {
      if (auto st = prepareTrailer(data + consumed, size - consumed)) {
        if (*st == Status::needMore && size - consumed > maxHeaderBytes + maxChunkLine) {
          return fail(400, "Bad Request");
        }
        return *st;
      }
    }
    error_code ec;
    const std::size_t used =
        parser->put(boost::asio::const_buffer(data + consumed, size - consumed), ec);
    consumed += used;
    if (ec == bhttp::error::need_more) {
      if (size - consumed > maxHeaderBytes + maxChunkLine) return fail(400, "Bad Request");
      return Status::needMore;
    }
    if (ec) return fail(400, "Bad Request");
    if (used == 0 && !parser->is_done()) return Status::needMore;
  }
  return Status::done;
}

}  // namespace tidefold::http
