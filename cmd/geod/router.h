#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geodb/address.h"
#include "geodb/database.h"

namespace geod {

enum class HttpVersion { kHttp10, kHttp11, kHttp2 };

/// One request as far as the service looks at it; the views live as long
/// as the call they are handed to.
struct Request {
  HttpVersion version = HttpVersion::kHttp11;
  std::string_view method;
  std::string_view path;  // the request target as sent
  bool acceptsGzip = false;
  /// The body, decoded (HTTP/1.1 chunks joined, HTTP/2 DATA frames in
  /// order), within limits::kMaxRequestBodyBytes; empty for GET and HEAD.
  std::string_view body{};
};

/// The answer to one request. A 405 answer also carries "Allow: GET, HEAD"
/// unless `headers` names its own allow field.
struct Reply {
  int status;
  std::string body;
  bool compressible = true;  // false: never gzipped, whatever the client accepts
  std::string contentType = "application/json";
  /// Further header fields (e.g. content-security-policy), names in lower
  /// case; framing fields (content-length, content-encoding, vary, date) are
  /// the transport's.
  std::vector<std::pair<std::string, std::string>> headers{};
};

/// What the router asks of the data: the answer for one address.
using LookupFunction = geodb::Answer (*)(const void* context, const geodb::IpAddress& address);
/// The body of /healthz while data is in service.
using HealthFunction = std::string (*)(const void* context);

/// What the router answers from. A null `lookup`: no data is in service yet
/// (lookups and /healthz get 503).
struct RouteData {
  LookupFunction lookup = nullptr;
  const void* context = nullptr;
  HealthFunction health = nullptr;  // null: /healthz says only {"status":"ok"}
};

/// The message of the 503 answers while no data is in service.
inline constexpr std::string_view kNoDataMessage = "no data loaded yet";

/// Routes one request by its method and its path as sent (which may hold a
/// query): GET or HEAD of /ip/ADDRESS is answered from `data.lookup`, of
/// /healthz from `data.health` (never compressed); everything else gets its
/// 4xx status and a JSON error body. Never fails otherwise.
Reply RouteWith(const Request& request, const RouteData& data);

inline Reply RouteWith(std::string_view method, std::string_view path, const RouteData& data) {
  return RouteWith(Request{HttpVersion::kHttp11, method, path}, data);
}

inline Reply RouteWith(std::string_view method, std::string_view path, LookupFunction lookup,
                       const void* context) {
  return RouteWith(method, path, RouteData{lookup, context, nullptr});
}

/// Routes against the state in service: `db` null while no data has loaded.
/// Every answer comes from this one snapshot of the data.
Reply Route(const Request& request, const geodb::Database* db);

inline Reply Route(std::string_view method, std::string_view path, const geodb::Database* db) {
  return Route(Request{HttpVersion::kHttp11, method, path}, db);
}

inline Reply Route(std::string_view method, std::string_view path, const geodb::Database& db) {
  return Route(method, path, &db);
}

}  // namespace geod
