#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "geodb/address.h"
#include "geodb/database.h"

namespace geod {

/// The answer to one request. The body is JSON (Content-Type
/// application/json); a 405 answer also carries "Allow: GET, HEAD".
struct Reply {
  int status;
  std::string body;
  bool compressible = true;  // false: never gzipped, whatever the client accepts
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
Reply RouteWith(std::string_view method, std::string_view path, const RouteData& data);

inline Reply RouteWith(std::string_view method, std::string_view path, LookupFunction lookup,
                       const void* context) {
  return RouteWith(method, path, RouteData{lookup, context, nullptr});
}

/// Routes against the state in service: `db` null while no data has loaded.
Reply Route(std::string_view method, std::string_view path, const geodb::Database* db);

inline Reply Route(std::string_view method, std::string_view path, const geodb::Database& db) {
  return Route(method, path, &db);
}

}  // namespace geod
