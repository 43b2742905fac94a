/*
 * Turns a handler's reply, or a refusal, into an Answer that either protocol can frame. Respond
 * and Refuse both end in frame, which tells the observer, sets the header flags, compresses when
 * worthwhile and fixes the length before dropping a HEAD body. One deflate stream and its output
 * buffer are reused from answer to answer, so compressed bytes must be copied out before the next
 * one.
 */
#include "cmd/geod/transport.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "geodb/database.h"

namespace geod {

std::string_view VersionName(HttpVersion version) {
  switch (version) {
    case HttpVersion::kHttp10:
      return "HTTP/1.0";
    case HttpVersion::kHttp11:
      return "HTTP/1.1";
    case HttpVersion::kHttp2:
      return "HTTP/2";
  }
  return "HTTP/1.1";
}

// Adding 16 to the window bits selects a gzip header and trailer instead of zlib's own.
GzipEncoder::GzipEncoder() {
  // A 1 KiB window and a small hash suffice for bodies of a few hundred bytes.
  ready_ = deflateInit2(&stream_, 1, Z_DEFLATED, 16 + 10, 4, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipEncoder::~GzipEncoder() {
  if (ready_) deflateEnd(&stream_);
}

std::optional<std::string_view> GzipEncoder::Encode(std::string_view body) {
  if (!ready_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
  // Room for the worst case lets a single deflate call with Z_FINISH reach the end of the stream.
  output_.resize(deflateBound(&stream_, body.size()));
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream_.avail_in = static_cast<uInt>(body.size());
  stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
  stream_.avail_out = static_cast<uInt>(output_.size());
  if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
  return std::string_view(output_.data(), output_.size() - stream_.avail_out);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

Answer Responder::Respond(const Request& request) { return frame(request, handler_(request)); }

Answer Responder::Refuse(const Request& request, int status, std::string_view reason) {
  return frame(request, {status, geodb::ErrorJson(status, reason), false});
}

Answer Responder::frame(const Request& request, Reply reply) {
  if (observer_) observer_(request, reply.status);
  Answer answer;
  answer.status = reply.status;
  // Set even when this body goes out plain, since caches must know that another client may get it
  // gzipped.
  answer.varyAcceptEncoding = reply.status == 200;
  answer.allowGetHead =
      reply.status == 405 && std::none_of(reply.headers.begin(), reply.headers.end(),
                                          [](const auto& field) { return field.first == "allow"; });
  answer.contentType = std::move(reply.contentType);
  answer.headers = std::move(reply.headers);
  // HEAD gets the headers GET would get, gzip included.
  if (reply.status == 200 && reply.compressible && request.acceptsGzip &&
      reply.body.size() >= kMinGzipBodyBytes) {
    if (std::optional<std::string_view> gzipped = gzip_.Encode(reply.body)) {
      answer.gzipped = true;
      // Copied, because the view points into the encoder's buffer.
      reply.body.assign(*gzipped);
    }
  }
  // Taken after compression and before the move below, so HEAD reports the length GET would send.
  answer.contentLength = reply.body.size();
  if (request.method != "HEAD") answer.body = std::move(reply.body);
  return answer;
}

std::string HttpDate(long long secondsSinceEpoch) {
  std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  gmtime_r(&time, &parts);
  // Fixed English names keep the text independent of the locale; tm_wday counts from Sunday as 0.
  // Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters plus the terminator.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace geod
