#include "http/response_writer.h"

namespace tidefold::http {

void ResponseWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = headers_;
}

void ResponseWriter::write(std::string_view bytes) {
  writeHeader(200);
  if (static_.data() != nullptr) {
    body_.assign(static_);
    static_ = {};
  }
  body_.append(bytes);
}

void ResponseWriter::writeStatic(std::string_view bytes) {
  if (body_.empty() && static_.data() == nullptr) {
    writeHeader(200);
    // An empty static body still counts as one: it must not read as "no static body".
    static constexpr std::string_view kEmpty = "";
    static_ = bytes.data() != nullptr ? bytes : kEmpty;
    return;
  }
  write(bytes);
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
