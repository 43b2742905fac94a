#pragma once

// What the HTTP/1.1 connection and the HTTP/2 session share: the request as
// the service sees it (Request, in router.h), the handler that answers it,
// and the answer as both protocols send it. Nothing here touches a socket.
#include <zlib.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/geod/router.h"

namespace geod {

/// "HTTP/1.0", "HTTP/1.1", "HTTP/2".
std::string_view VersionName(HttpVersion version);

/// Answers a request that the transport has accepted (framed, within every
/// limit); called on the loop's thread.
using Handler = std::function<Reply(const Request&)>;

/// Told of every answer the transport gives, refusals included; may be empty.
using AnswerObserver = std::function<void(const Request&, int status)>;

/// Bodies shorter than this are sent as they are even to a client that
/// accepts gzip. Measured on this machine (zlib level 1, the encoder below):
/// a 230-byte answer becomes 181 bytes for 6.4 us of CPU, 179 bytes become
/// 143 for 5.1 us, while a whole HTTP/2 answer without gzip costs the loop
/// about 4 us: more than twice the CPU to save 50 bytes. An answer with its
/// coordinates and source (515-580 bytes from DB-IP's data and the ASN
/// ranges) becomes 327-365 bytes for 7.3-7.7 us: still nearly twice the
/// answer's own cost for 200 bytes, so lookups stay below the bound.
inline constexpr std::size_t kMinGzipBodyBytes = 1024;

/// gzip for answers: one deflate stream reset for each answer, so that no
/// answer sets up (and zeroes) some 300 KB of zlib state of its own.
class GzipEncoder {
 public:
  GzipEncoder();
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  /// The gzip form of `body`, valid until the next call; nullopt if zlib fails.
  std::optional<std::string_view> Encode(std::string_view body);

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::string output_;
};

/// An answer ready to be framed: the body as sent (gzipped or not) and what
/// the headers say about it.
struct Answer {
  int status = 0;
  std::string body;  // empty for HEAD
  std::size_t contentLength = 0;
  std::string contentType = "application/json";
  bool gzipped = false;
  bool varyAcceptEncoding = false;  // status 200
  bool allowGetHead = false;        // status 405, unless `headers` has an allow field
  /// The reply's own fields, names in lower case, sent after the ones above.
  std::vector<std::pair<std::string, std::string>> headers{};
};

/// The reason phrase of the statuses the service gives.
std::string_view ReasonPhrase(int status);

/// What every connection of one loop answers with: the handler, the
/// observer, the loop's gzip stream and the current Date header text.
class Responder {
 public:
  Responder(Handler handler, AnswerObserver observer)
      : handler_(std::move(handler)), observer_(std::move(observer)) {}

  /// The handler's answer to `request`, gzipped where it pays.
  Answer Respond(const Request& request);
  /// A refusal by the transport itself: `status` with the service's JSON
  /// error body.
  Answer Refuse(const Request& request, int status, std::string_view reason);

  /// The Date header's value, e.g. "Thu, 17 Dec 2026 18:00:00 GMT"; the
  /// loop sets it once a second.
  const std::string& date() const { return date_; }
  void SetDate(std::string date) { date_ = std::move(date); }

 private:
  Answer frame(const Request& request, Reply reply);

  Handler handler_;
  AnswerObserver observer_;
  GzipEncoder gzip_;
  std::string date_;
};

/// The Date header's text for a time in seconds since the epoch.
std::string HttpDate(long long secondsSinceEpoch);

}  // namespace geod
