#include "http/conversation.h"

#include "base/constants.h"

#include <cstring>
#include <utility>

#include "base/url.h"
#include "http/thread_spare.h"

namespace tidefold::http {
namespace {

// Splits the request target into its decoded path and raw query. False when the target is not
// one a server accepts.
bool splitTarget(std::string_view target, std::string_view method, std::string& path,
                 std::string& rawQuery) {
  std::string_view rest;
  if (!target.empty() && target[0] == '/') {
    rest = target;
  } else if (const auto scheme = target.find("://");
             scheme != std::string_view::npos && scheme > 0) {
    // absolute-form: the path starts after the authority.
    rest = target.substr(scheme + 3);
    const auto start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view{} : rest.substr(start);
  } else if (method == "CONNECT") {
    rest = {};  // authority-form
  } else {
    return false;
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto decoded = unescape(rest, false);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

}  // namespace

char* Conversation::prepareInput(std::size_t n) {
  if (start_ == end_) {
    start_ = end_ = 0;
    if (in_.capacity() > keptInputBuffer) {
      std::vector<char>().swap(in_);
      settle();
    }
    if (in_.capacity() == 0) in_ = std::move(threadSpare<std::vector<char>>());
  } else if (start_ > 0 && (start_ >= end_ - start_ || in_.size() - end_ < n)) {
    // Move the unparsed tail to the front before growing.
    std::memmove(in_.data(), in_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (in_.size() < end_ + n) in_.resize(end_ + n);
  return in_.data() + end_;
}

Conversation::~Conversation() {
  if (budget_ != nullptr) budget_->give(charged_);
}

void Conversation::commitInput(std::size_t n) {
  end_ += n;
  settle();
}

void Conversation::settle() {
  if (budget_ == nullptr) return;
  // Memory is what the buffer holds, not what it uses.
  const std::size_t held = in_.capacity();
  const std::size_t want = held > limits_.freeInput ? held - limits_.freeInput : 0;
  if (want <= charged_) {
    budget_->give(charged_ - want);
    charged_ = want;
    starved_ = false;
  } else if (budget_->take(want - charged_)) {
    charged_ = want;
    starved_ = false;
  } else {
    starved_ = true;
  }
}

void Conversation::dropParsedInput() {
  if (start_ != end_ || in_.capacity() == 0) return;
  // Everything read is parsed: the buffer goes, and with it any draw on the budget; a short one
  // becomes the thread's spare input buffer (the conversations' alone).
  start_ = end_ = 0;
  if (in_.capacity() <= keptInputBuffer) {
    threadSpare<std::vector<char>>() = std::move(in_);
  } else {
    std::vector<char>().swap(in_);
  }
  if (charged_ > 0 || starved_) settle();
}

void Conversation::append(const char* data, std::size_t n) {
  std::memcpy(prepareInput(n), data, n);
  commitInput(n);
}

bool Conversation::onHeader(Step& step) {
  Request& req = parser_.request();
  facts_.version = parser_.version();
  facts_.keepAlive = parser_.keepAlive();
  facts_.head = req.method == "HEAD";
  route_ = nullptr;
  // Only an early reply touches it.
  if (haveEarly_) early_ = ResponseWriter();
  haveEarly_ = false;

  auto reject = [&](int status, std::string_view text) {
    step.kind = Step::Kind::reject;
    step.bytes = rejectReply(status, text);
    return false;
  };
  if (facts_.version >= 11 && !req.headers.has("Host")) {
    return reject(400, "Bad Request: missing required Host header");
  }
  if (req.target == "*") {
    if (req.method != "OPTIONS") return reject(400, "Bad Request");
    early_.header().set("Content-Length", "0");
    early_.writeHeader(200);
    haveEarly_ = true;
  } else if (!splitTarget(req.target, req.method, req.path, req.rawQuery)) {
    return reject(400, "Bad Request");
  } else {
    route_ = router_.route(req, early_);
    if (route_ == nullptr) {
      if (!early_.statusSent()) plainError(early_, "404 page not found", 404);
      haveEarly_ = true;
    }
  }
  parser_.setBodyCap(route_ != nullptr ? route_->maxBody : 0);

  if (facts_.version >= 11 && parser_.expectsBody() && !continueSent_) {
    const std::string* expect = req.headers.find("Expect");
    if (expect != nullptr && equalsIgnoreCase(*expect, "100-continue")) {
      // The client waits for this before sending the body.
      continueSent_ = true;
      step.kind = Step::Kind::sendContinue;
      return false;
    }
  }
  return true;
}

Conversation::Step Conversation::next() {
  Step step;
  for (;;) {
    std::size_t used = 0;
    const auto st = parser_.parse(in_.data() + start_, end_ - start_, used);
    start_ += used;
    switch (st) {
      case RequestParser::Status::needMore:
        dropParsedInput();
        if (starved_ && !parser_.headerDone()) {
          // The head cannot be held whole now: it will not fit.
          step.kind = Step::Kind::reject;
          step.bytes = rejectReply(431, "Request Header Fields Too Large");
        }
        return step;
      case RequestParser::Status::failed:
        step.kind = Step::Kind::reject;
        step.bytes = rejectReply(parser_.failure().status, parser_.failure().text);
        return step;
      case RequestParser::Status::header:
        if (!onHeader(step)) return step;
        continue;
      case RequestParser::Status::done:
        // The request holds its own copy now; the buffer need not wait for the reply.
        dropParsedInput();
        break;
    }
    break;
  }
  if (haveEarly_) {
    step.kind = Step::Kind::respond;
    step.reply = std::move(early_);
  } else {
    step.kind = Step::Kind::handle;
    step.route = route_;
    step.request = std::move(parser_.request());
  }
  parser_.reset();
  continueSent_ = false;
  return step;
}

}  // namespace tidefold::http
