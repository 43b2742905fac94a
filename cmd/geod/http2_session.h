#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cmd/geod/transport.h"

struct nghttp2_session;

namespace geod {

/// The server side of one HTTP/2 connection over nghttp2's memory interface:
/// bytes from the client in, frames for the client out; no socket. Each
/// stream keeps only what the router needs (:method, :path, whether gzip is
/// accepted, the body within its limit) and counts the rest, so a stream
/// with a huge header block holds next to nothing.
class Http2Session {
 public:
  /// `responder` answers the requests and outlives the session.
  explicit Http2Session(Responder& responder);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  /// Feeds what the client sent (its preface first) and answers the
  /// requests it completed. False when the connection is to end: send what
  /// Send still gives, then close.
  bool Receive(std::string_view bytes, std::uint64_t nowMs);

  /// Appends frames for the client to `out` until it holds `limit` bytes or
  /// nothing more is ready (a stream whose window is shut waits).
  void Send(std::string& out, std::size_t limit);

  /// Nothing more to read or write: close once the output is sent.
  bool Finished() const;
  /// A stream has begun and is not yet closed.
  bool HasOpenStreams() const { return !streams_.empty(); }
  /// A stream whose request (head or body) has begun and not ended.
  bool HasUnfinishedRequest() const { return unfinished_ != 0; }
  /// A stream whose request is complete and not yet closed: an answer is
  /// being given.
  bool Answering() const { return streams_.size() > unfinished_; }
  /// GOAWAY (NO_ERROR): streams under way are finished, no new ones begin.
  void Shutdown();
  /// Requests answered so far (refusals included).
  std::uint64_t Answered() const { return answered_; }
  /// True once the reset budget was spent (GOAWAY ENHANCE_YOUR_CALM sent).
  bool Calmed() const { return calmed_; }

  /// Memory this connection holds for HTTP/2: nghttp2's own and the streams'.
  std::size_t HeldBytes() const;

  struct Stream;
  struct Allocator;

 private:
  /// Where the client's frames end, told from their headers alone (nghttp2
  /// checks them): Receive feeds each DATA frame on its own.
  struct FrameBounds {
    std::size_t prefaceLeft = 24;  // the client's connection preface
    std::uint8_t header[9] = {};
    std::size_t headerHave = 0;
    std::size_t payloadLeft = 0;
    /// How much of `input` to feed next: up to and including the end of the
    /// next DATA frame (`dataEnds` then true), or all of it.
    std::size_t Next(std::string_view input, bool& dataEnds);
  };

  void spendReset();
  void resetQueued(std::int32_t id);
  void dataFrameFed();
  void answer(Stream& stream);
  void releaseBody(Stream& stream);

  Responder& responder_;
  std::unique_ptr<Allocator> allocator_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> completed_;  // during one Receive
  // Streams the session resets (RST_STREAM queued, not yet sent), counted.
  std::unordered_set<std::int32_t> resetsQueued_;
  FrameBounds bounds_;
  // The DATA frame being fed: its stream (0: none, or ignored by nghttp2)
  // and whether nghttp2 took it whole (on_frame_recv).
  std::int32_t dataStream_ = 0;
  bool dataTaken_ = false;
  double resetBudget_;
  std::uint64_t budgetAt_ = 0;
  std::uint64_t answered_ = 0;
  std::size_t unfinished_ = 0;     // streams whose request has not ended
  std::size_t heldBodyBytes_ = 0;  // request bodies of the streams, together
  bool calmed_ = false;
  bool failed_ = false;

  friend struct Http2Callbacks;
};

}  // namespace geod
