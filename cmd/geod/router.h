#pragma once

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

/// Routes one request by its method and its path as sent (which may hold a
/// query): GET or HEAD of /ip/ADDRESS is answered from `lookup`; everything
/// else gets its 4xx status and a JSON error body. Never fails otherwise.
Reply RouteWith(std::string_view method, std::string_view path, LookupFunction lookup,
                const void* context);

inline Reply Route(std::string_view method, std::string_view path, const geodb::Database& db) {
  return RouteWith(
      method, path,
      [](const void* context, const geodb::IpAddress& address) {
        return static_cast<const geodb::Database*>(context)->Lookup(address);
      },
      &db);
}

}  // namespace geod
