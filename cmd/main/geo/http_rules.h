#pragma once

// Pure pieces of the geolocation HTTPS client: proxy choice, credential
// redaction, redirect rules, request header fields, gzip decoding and the
// summary line. Nothing here touches the network.

#include <zlib.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/main/json/response.h"

namespace geotrace {

/// Where the lookup's requests go: `proxy` empty means direct.
struct ProxySettings {
  std::string proxy;
  std::string noProxy;

  bool operator==(const ProxySettings&) const = default;
};

/// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

/// The upper-case variable wins when it is non-empty, else the lower-case
/// one; the plain-http variables are never consulted.
ProxySettings ChooseProxySettings(const EnvLookup& env);

/// Removes the user information ("user:password@") of `proxyUrl`, and any
/// bare password of it, wherever it appears in `text`.
std::string StripProxyCredentials(std::string text, std::string_view proxyUrl);

enum class RedirectStep {
  kFinal,            // not a redirect, or a 307/308 without Location
  kFollow,           // a redirect status with a Location to go to
  kMissingLocation,  // 301/302/303 without Location: a transport failure
};

RedirectStep DecideRedirect(long status, bool hasLocation);

/// The cause text for a 301/302/303 answer that carries no Location.
std::string MissingLocationCause(long status);

struct CurlApi;

/// Resolves `location` against the address just requested, with libcurl's
/// URL parser.
Result<std::string> ResolveLocation(const CurlApi& curl, const std::string& requested,
                                    const std::string& location);

/// The Referer for a request to `next` after `previous`, or nullopt when
/// going from https down to plain http.
std::optional<std::string> RefererFor(std::string_view previous, std::string_view next);

/// Extra header lines handed to the client: drop its Accept field, ask for gzip.
std::vector<std::string> RequestHeaderLines();

/// The text of a failure that left the lookup without a final answer: the
/// address in double quotes, its quotes, backslashes and control bytes escaped.
std::string RequestFailure(std::string_view url, std::string_view cause);

/// "COUNTRY, CITY, ISP  asNUMBER".
std::string FormatGeoSummary(const geoData& data);

/// Appends to `out` while enforcing the body cap; false once it is exceeded.
bool AppendCapped(std::string& out, std::string_view bytes, std::size_t cap);

std::string BodyTooLargeCause(std::size_t cap);

/// Streaming gzip decoder (one or more members) that refuses corrupt data and
/// a stream that stops before its trailer.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  GzipDecoder(GzipDecoder&&) = delete;
  GzipDecoder& operator=(GzipDecoder&&) = delete;

  /// Decodes `input`, appending to `out` no more than `cap` bytes in all.
  Error Feed(std::string_view input, std::string& out, std::size_t cap);
  /// Call at the end of the body: fails unless the last member was complete.
  Error Finish() const;

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool memberOpen_ = false;  // inside a member whose trailer has not been read
  bool sawAnyMember_ = false;
};

}  // namespace geotrace
