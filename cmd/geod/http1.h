#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace geod::http1 {

/// What the service needs of one HTTP/1.1 request. The views point into the
/// input given to Parse and are valid as long as it is.
struct Request {
  std::string_view method;
  std::string_view target;    // as sent: origin form, "*" or absolute form
  int minorVersion = 1;       // HTTP/1.0 or HTTP/1.1
  bool keepAlive = true;      // the version's default, changed by Connection
  bool acceptsGzip = false;   // Accept-Encoding names gzip (or *) with q > 0
  std::size_t headBytes = 0;  // the request line and every field line
  std::string_view host;      // the Host field's value, if there is one
  std::size_t bodyBytes = 0;  // the body's length (decoded when chunked)
  /// A Content-Length body as sent, in the input; empty for a chunked one
  /// (see Parsed::Body).
  std::string_view body;
};

enum class Outcome {
  kNeedMore,  // no whole request yet: read more and parse again from the start
  kRequest,   // `request` is complete; `consumed` bytes (head and body) are done
  kRefused,   // answer `status` with `reason` in the JSON error body, then close
};

struct Parsed {
  Outcome outcome = Outcome::kNeedMore;
  Request request;
  std::size_t consumed = 0;
  int status = 0;           // kRefused: 400, 413 or 431
  std::string reason;       // kRefused: why, for the error body
  std::string chunkedBody;  // a chunked body, decoded

  /// The body, decoded: valid as long as the input and this record are.
  std::string_view Body() const {
    return chunkedBody.empty() ? request.body : std::string_view(chunkedBody);
  }
};

/// What a request's Accept-Encoding fields say of gzip, added field by field
/// (HTTP/1.1 and HTTP/2 alike): gzip or x-gzip named with a weight above 0,
/// or where gzip is not named, `*` so named. A malformed weight counts as 0,
/// so that gzip is never sent unasked; a coding named twice keeps its higher
/// weight.
class AcceptEncoding {
 public:
  void Add(std::string_view fieldValue);
  bool AcceptsGzip() const;

 private:
  enum class Weight : unsigned char { kUnset, kZero, kAboveZero };
  Weight gzip_ = Weight::kUnset;
  Weight anyCoding_ = Weight::kUnset;
};

/// Parses the first request in `input`, strictly: CRLF line ends only; no
/// NUL, bare CR or other controls in the request line or a field; no
/// obsolete line folding; Content-Length and Transfer-Encoding never
/// together, Content-Length only once (or repeated with one value is still
/// refused), Transfer-Encoding only as a single final "chunked". A head of
/// more than kMaxHeadBytes is refused with 431 as soon as that many bytes
/// have come without its end; a body of more than kMaxBodyBytes (a POST) or
/// kMaxOtherBodyBytes (any other method) with 413.
/// The head counted there (and in headBytes) runs from the request line to
/// the empty line that ends it, line ends included; a chunked body's trailer
/// section is held to the same bound on its own. An HTTP/1.1 request needs
/// one Host field; no request may have two.
Parsed Parse(std::string_view input);

/// The bounds Parse enforces.
inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxOtherBodyBytes = 1024;
inline constexpr std::size_t kMaxFieldCount = 100;

}  // namespace geod::http1
