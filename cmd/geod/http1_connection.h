#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/geod/transport.h"

namespace geod {

/// The server side of one HTTP/1.1 connection: bytes from the client in,
/// answers out, one request after another (pipelined requests are answered
/// in order); no socket. A request the parser refuses gets the service's
/// JSON error body and ends the connection.
class Http1Connection {
 public:
  /// `responder` answers the requests and outlives the connection.
  explicit Http1Connection(Responder& responder) : responder_(responder) {}

  /// Takes what the client sent and answers the requests it completed, as
  /// far as the output allows (see Send).
  void Receive(std::string_view bytes);

  /// Moves answers to `out` until it holds `limit` bytes, answering further
  /// buffered requests as room is made.
  void Send(std::string& out, std::size_t limit);

  /// Worth reading more: not closing, and not too much input buffered.
  bool WantsInput() const;
  /// No further request will be read: close once the output is sent.
  bool Closing() const { return closing_; }
  /// Between requests: nothing buffered either way.
  bool Idle() const { return input_.size() == start_ && output_.empty(); }
  /// Answers given so far.
  std::uint64_t Answered() const { return answered_; }
  /// No keep-alive from now on; an idle connection closes at once.
  void Shutdown();

 private:
  void answerBuffered(std::size_t limit);

  Responder& responder_;
  std::string input_;
  std::size_t start_ = 0;  // input_ before it is answered
  std::string output_;
  std::uint64_t answered_ = 0;
  bool closing_ = false;
  bool draining_ = false;
};

}  // namespace geod
