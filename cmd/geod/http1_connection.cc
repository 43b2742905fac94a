#include "cmd/geod/http1_connection.h"

#include "cmd/geod/http1.h"
#include "cmd/geod/limits.h"

namespace geod {
namespace {

static_assert(http1::kMaxHeadBytes == limits::kMaxRequestHeadBytes &&
                  http1::kMaxBodyBytes == limits::kMaxRequestBodyBytes &&
                  http1::kMaxOtherBodyBytes == limits::kMaxOtherRequestBodyBytes &&
                  http1::kMaxFieldCount == limits::kMaxRequestFields,
              "the parser enforces the service's limits");

void appendAnswer(std::string& out, const Answer& answer, std::string_view date,
                  std::string_view connection) {
  out += "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  out += ReasonPhrase(answer.status);
  out += "\r\n";
  if (!date.empty()) {
    out += "date: ";
    out += date;
    out += "\r\n";
  }
  out += "content-type: ";
  out += answer.contentType;
  out += "\r\ncontent-length: ";
  out += std::to_string(answer.contentLength);
  out += "\r\n";
  if (answer.varyAcceptEncoding) out += "vary: accept-encoding\r\n";
  if (answer.gzipped) out += "content-encoding: gzip\r\n";
  if (answer.allowGetHead) out += "allow: GET, HEAD\r\n";
  for (const auto& [name, value] : answer.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!connection.empty()) {
    out += "connection: ";
    out += connection;
    out += "\r\n";
  }
  out += "\r\n";
  out += answer.body;
}

}  // namespace

void Http1Connection::Receive(std::string_view bytes) {
  if (closing_) return;  // what follows a refusal or a last request is dropped
  input_.append(bytes);
}

namespace {

// Room for one whole request of the largest size besides a turn's read, so
// that a request at its limits is never left waiting for its end.
constexpr std::size_t kMaxPendingInputBytes =
    limits::kReadBytesPerTurn + limits::kMaxRequestHeadBytes + limits::kMaxRequestBodyBytes;

}  // namespace

bool Http1Connection::WantsInput() const {
  return !closing_ && input_.size() - start_ < kMaxPendingInputBytes;
}

void Http1Connection::Shutdown() {
  // An idle connection is left to the drain's quiet ticks rather than closed
  // here: a client may have sent its next request already, and a close that
  // crosses it loses that request.
  draining_ = true;
}

void Http1Connection::Send(std::string& out, std::size_t limit) {
  answerBuffered(limit);
  out += output_;
  output_.clear();
  // A second pass fills the room left in `out`. It runs even with no room, because with output_
  // now empty a draining connection may turn out idle and close.
  answerBuffered(limit > out.size() ? limit - out.size() : 0);
  out += output_;
  output_.clear();
}

void Http1Connection::answerBuffered(std::size_t limit) {
  while (!closing_ && output_.size() < limit && start_ < input_.size()) {
    std::string_view pending(input_.data() + start_, input_.size() - start_);
    http1::Parsed parsed = http1::Parse(pending);
    if (parsed.outcome == http1::Outcome::kNeedMore) {
      if (pending.size() < kMaxPendingInputBytes) break;
      // A chunked body within its limit whose framing (a byte a chunk takes
      // six) fills all the input held for one request: no more is read, so
      // it could never end.
      parsed.outcome = http1::Outcome::kRefused;
      parsed.status = 413;
      parsed.reason = "request too large: at most " + std::to_string(kMaxPendingInputBytes) +
                      " bytes with its head and chunk framing";
    }
    const http1::Request& got = parsed.request;
    Request request{got.minorVersion == 0 ? HttpVersion::kHttp10 : HttpVersion::kHttp11, got.method,
                    got.target, got.acceptsGzip, parsed.Body()};
    Answer answer;
    std::string_view connection;
    if (parsed.outcome == http1::Outcome::kRefused) {
      answer = responder_.Refuse(request, parsed.status, parsed.reason);
      closing_ = true;
      connection = "close";
    } else {
      answer = responder_.Respond(request);
      bool keepAlive = got.keepAlive && !draining_;
      closing_ = !keepAlive;
      if (!keepAlive) {
        connection = "close";
      } else if (got.minorVersion == 0) {
        connection = "keep-alive";
      }
    }
    ++answered_;
    appendAnswer(output_, answer, responder_.date(), connection);
    start_ = closing_ ? input_.size() : start_ + parsed.consumed;
  }
  if (start_ == input_.size()) {
    input_.clear();
    start_ = 0;
  } else if (start_ > limits::kReadBytesPerTurn) {
    input_.erase(0, start_);
    start_ = 0;
  }
}

}  // namespace geod
