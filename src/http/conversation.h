// The protocol of one connection without its I/O: bytes in, steps out. The server's session and
// the whole-request fuzz target both drive it, so what the fuzzer proves holds for the server.
// Not thread-safe; one per connection.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "http/input_budget.h"
#include "http/options.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/serializer.h"

namespace tidefold::http {

class Conversation {
 public:
  struct Step {
    enum class Kind {
      readMore,      // needs more input
      sendContinue,  // write kContinue, then call next() again
      handle,        // run route->handler on request, then send the reply for facts()
      respond,       // send reply (made without a handler: a redirect, "OPTIONS *")
      reject,        // write bytes, then end the connection
    };
    Kind kind = Kind::readMore;
    const Route* route = nullptr;
    Request request;
    ResponseWriter reply;
    std::string bytes;
  };

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  // limits and budget (shared by every connection; may be null) must outlive the conversation.
  Conversation(const Router& router, const ConnectionLimits& limits, InputBudget* budget = nullptr)
      : router_(router), limits_(limits), budget_(budget), parser_(limits.maxHeaderBytes) {}
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Room for n bytes of input at the end of the buffer; commit what was read into it.
  char* prepareInput(std::size_t n);
  void commitInput(std::size_t n);
  // Adds n bytes of input.
  void append(const char* data, std::size_t n);
  // Unparsed input held; reading pauses above a limit so a pipelining client cannot fill memory.
  std::size_t buffered() const { return end_ - start_; }
  bool wantsInput() const { return !starved_ && buffered() < limits_.maxBufferedInput; }
  // A request has begun and is not yet read whole (its head or its body).
  bool inRequest() const { return buffered() > 0 || parser_.headerDone(); }

  // Parses what the input holds. After handle or respond, call next() again only once that
  // reply has been sent.
  Step next();

  // Gives back the request of the last handle step once its handler is done (optional).
  void recycle(Request&& used) { parser_.recycle(std::move(used)); }

  // The facts of the request last handed out.
  const RequestFacts& facts() const { return facts_; }

 private:
  // The header is complete: check it, route it, choose the body cap. False when step is set.
  bool onHeader(Step& step);
  // Draws on or gives back to the shared budget what the input buffer holds beyond the free
  // allowance; starved_ when the budget has no more.
  void settle();
  // Frees the input buffer once everything in it is parsed.
  void dropParsedInput();

  const Router& router_;
  const ConnectionLimits& limits_;
  InputBudget* const budget_;
  std::size_t charged_ = 0;  // bytes drawn from budget_
  bool starved_ = false;
  RequestParser parser_;
  std::vector<char> in_;
  std::size_t start_ = 0;  // first unparsed byte of in_
  std::size_t end_ = 0;    // end of committed input in in_
  RequestFacts facts_;
  bool continueSent_ = false;
  const Route* route_ = nullptr;
  ResponseWriter early_;  // the reply decided at the header (redirect, 404, OPTIONS *)
  bool haveEarly_ = false;
};

}  // namespace tidefold::http
