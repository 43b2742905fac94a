/*
 * Turns one request into one reply through a run of checks, where the first that fails decides the
 * status. RouteWith offers the request to MapRoute first, then tells the GeoJSON upload, the
 * health check and address lookups apart by the path without its query. It reaches the data only
 * through the function pointers and context in RouteData. Route fills these from a Database, or
 * leaves them null when there is none, which ends in a 503.
 */
#include "cmd/geod/router.h"

#include <chrono>
#include <optional>
#include <utility>

#include "cmd/geod/map_page.h"
#include "cmd/geod/route_map.h"

namespace geod {
namespace {

constexpr std::string_view kPrefix = "/ip/";
constexpr std::string_view kHealth = "/healthz";
constexpr std::string_view kRouteGeoJson = "/route.geojson";

Reply Error(int status, std::string_view message) {
  return {status, geodb::ErrorJson(status, message)};
}

}  // namespace

Reply RouteWith(const Request& request, const RouteData& data) {
  // The route map's page and files: /, /map and /map/FILE.
  if (std::optional<Reply> map = MapRoute(request, data)) return std::move(*map);
  std::string_view method = request.method;
  std::string_view path = request.path;
  // The resource is named by the path without its query, so that an unknown
  // path is 404 whether or not it carries one.
  std::string_view resource = path.substr(0, path.find('?'));
  if (resource == kRouteGeoJson) {
    // Checked before the query and the data, so GET /route.geojson?x is 405, not 400 or 503.
    if (method != "POST") {
      Reply reply = Error(405, "method not allowed: use POST with geotrace's output as the body");
      // Named here because a 405 without its own allow field is sent with "GET, HEAD".
      reply.headers.emplace_back("allow", "POST");
      return reply;
    }
    if (resource.size() != path.size()) return Error(400, "a query is not accepted");
    if (data.lookup == nullptr) return Error(503, kNoDataMessage);
    return {200, RouteGeoJson(request.body, data), true, "application/geo+json"};
  }
  bool health = resource == kHealth;
  if (!health && !resource.starts_with(kPrefix)) {
    return Error(404, "not found: the service answers GET /ip/ADDRESS");
  }
  if (method != "GET" && method != "HEAD") {
    return Error(405, "method not allowed: use GET or HEAD");
  }
  // The sizes differ as soon as the path holds a '?', so "/healthz?" with an empty query is
  // refused too.
  if (resource.size() != path.size()) return Error(400, "a query is not accepted");
  if (health) {
    // A health check is polled often and is small: never worth compressing.
    Reply reply = data.lookup == nullptr   ? Error(503, kNoDataMessage)
                  : data.health != nullptr ? Reply{200, data.health(data.context)}
                                           : Reply{200, R"({"status":"ok"})"};
    reply.compressible = false;
    return reply;
  }
  std::string_view text = resource.substr(kPrefix.size());
  if (text.empty()) return Error(400, "no address after /ip/");
  if (text.find('/') != std::string_view::npos) {
    return Error(400, "extra path segments after the address");
  }
  if (text.find('%') != std::string_view::npos) {
    return Error(400, "percent-encoding is not accepted: send the address as it is written");
  }
  geotrace::Result<geodb::IpAddress> address = geodb::ParseAddress(text);
  if (address.error) return Error(400, address.error.message());
  // Comes after parsing, so a malformed address gets 400 even while no data is loaded.
  if (data.lookup == nullptr) return Error(503, kNoDataMessage);
  return {200, geodb::AnswerJson(data.lookup(data.context, address.value))};
}

// The lambdas capture nothing, as they must to convert to plain function pointers; `db` travels as
// the untyped context, and each casts it back to the type it had.
Reply Route(const Request& request, const geodb::Database* db) {
  if (db == nullptr) return RouteWith(request, RouteData{});
  return RouteWith(request,
                   RouteData{
                       [](const void* context, const geodb::IpAddress& address) {
                         return static_cast<const geodb::Database*>(context)->Lookup(address);
                       },
                       db,
                       [](const void* context) {
                         // Wall-clock time, since a steady clock has no fixed epoch to count
                         // seconds from.
                         auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch());
                         return geodb::HealthJson(*static_cast<const geodb::Database*>(context),
                                                  now.count());
                       },
                   });
}

}  // namespace geod
