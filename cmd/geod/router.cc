#include "cmd/geod/router.h"

namespace geod {
namespace {

constexpr std::string_view kPrefix = "/ip/";

Reply Error(int status, std::string_view message) {
  return {status, geodb::ErrorJson(status, message)};
}

}  // namespace

Reply RouteWith(std::string_view method, std::string_view path, LookupFunction lookup,
                const void* context) {
  // The resource is named by the path without its query, so that an unknown
  // path is 404 whether or not it carries one.
  std::string_view resource = path.substr(0, path.find('?'));
  if (!resource.starts_with(kPrefix)) {
    return Error(404, "not found: the service answers GET /ip/ADDRESS");
  }
  if (method != "GET" && method != "HEAD") {
    return Error(405, "method not allowed: use GET or HEAD");
  }
  if (resource.size() != path.size()) return Error(400, "a query is not accepted");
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
  return {200, geodb::AnswerJson(lookup(context, address.value))};
}

}  // namespace geod
