#include "cmd/geod/transport.h"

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

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A q-value is 0 only when it is written as 0, 0. or 0.0 to 0.000.
bool qIsZero(std::string_view q) {
  if (q.empty() || q[0] != '0') return false;
  if (q.size() == 1) return true;
  if (q[1] != '.') return false;
  for (char c : q.substr(2)) {
    if (c != '0') return false;
  }
  return true;
}

}  // namespace

bool AcceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    std::size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    std::size_t semicolon = item.find(';');
    std::string_view coding = trim(item.substr(0, semicolon));
    if (!equalsIgnoringCase(coding, "gzip") && coding != "*") continue;
    bool zero = false;
    while (semicolon != std::string_view::npos) {
      item = item.substr(semicolon + 1);
      semicolon = item.find(';');
      std::string_view parameter = trim(item.substr(0, semicolon));
      if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
          parameter[1] == '=') {
        zero = qIsZero(trim(parameter.substr(2)));
      }
    }
    if (!zero) return true;
  }
  return false;
}

GzipEncoder::GzipEncoder() {
  // A 1 KiB window and a small hash suffice for bodies of a few hundred bytes.
  ready_ = deflateInit2(&stream_, 1, Z_DEFLATED, 16 + 10, 4, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipEncoder::~GzipEncoder() {
  if (ready_) deflateEnd(&stream_);
}

std::optional<std::string_view> GzipEncoder::Encode(std::string_view body) {
  if (!ready_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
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
  answer.varyAcceptEncoding = reply.status == 200;
  answer.allowGetHead = reply.status == 405;
  // HEAD gets the headers GET would get, gzip included.
  if (reply.status == 200 && reply.compressible && request.acceptsGzip &&
      reply.body.size() >= kMinGzipBodyBytes) {
    if (std::optional<std::string_view> gzipped = gzip_.Encode(reply.body)) {
      answer.gzipped = true;
      reply.body.assign(*gzipped);
    }
  }
  answer.contentLength = reply.body.size();
  if (request.method != "HEAD") answer.body = std::move(reply.body);
  return answer;
}

std::string HttpDate(long long secondsSinceEpoch) {
  std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  gmtime_r(&time, &parts);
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
