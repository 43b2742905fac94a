#pragma once

// The seam between a lookup and the network: one HTTP exchange, its answer
// handed over as it arrives. The lookup decides what the answer means; the
// transfer only moves bytes within its bounds. Tests put a scripted
// transfer in its place.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace geotrace {

/// Takes one answer as it arrives. Returning false stops the transfer.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  /// One header line as received, line end included: status lines (of
  /// interim answers too), fields, the blank line, then any trailers.
  virtual bool OnHeaderLine(std::string_view line) = 0;
  /// Body bytes as sent, still compressed.
  virtual bool OnBodyBytes(std::string_view bytes) = 0;
};

struct TransferRequest {
  std::string url;
  std::optional<std::string> referer;
  /// The whole lookup's deadline, shared by its redirects.
  std::chrono::steady_clock::time_point deadline;
  /// A POST of this body (with `contentType`) in place of a GET.
  std::optional<std::string> postBody;
  std::string contentType;
};

enum class TransferEnd {
  kComplete,         // the answer arrived whole
  kFailed,           // transport failure; `cause` says which
  kStoppedByAnswer,  // the sink returned false
  kStalled,          // the request went out, then nothing arrived for the stall limit
  kPastDeadline,     // the request's deadline passed first
};

struct TransferResult {
  TransferEnd end = TransferEnd::kFailed;
  std::string cause;
  /// Bytes arrived after the request went out, even if not yet a whole
  /// header line: tells a trickling service from a silent one.
  bool inputSeen = false;
};

class Transfer {
 public:
  virtual ~Transfer() = default;
  /// One GET (or POST) and its answer; blocks until the answer is over or a
  /// bound ends it.
  virtual TransferResult Run(const TransferRequest& request, AnswerSink& sink) = 0;
};

}  // namespace geotrace
