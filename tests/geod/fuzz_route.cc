// Feeds arbitrary requests to the router (method, a line break, the path) and
// checks what must hold for every input: a status the service documents, a
// body that is valid JSON carrying that status (or the health answer), a
// lookup exactly when an address is answered 200, and the address handed to
// it surviving a round trip through its text form. The fake data echoes the
// request's bytes into the answer so that the answer's escaping sees them too.
// The input is also read as a trace (POST /route.geojson's body): the answer
// is a FeatureCollection of valid JSON with no byte of markup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cmd/geod/route_map.h"
#include "cmd/geod/router.h"

namespace {

struct Echo {
  std::string_view bytes;
  int calls = 0;
  geodb::IpAddress asked;
};

// Which kind of answer the fake gives, from the address so that all three occur.
int variant(const geodb::IpAddress& address) { return (address.bytes[3] + address.bytes[15]) % 3; }

geodb::Answer echoLookup(const void* context, const geodb::IpAddress& address) {
  auto* echo = static_cast<Echo*>(const_cast<void*>(context));
  ++echo->calls;
  echo->asked = address;
  geodb::Answer answer;
  switch (variant(address)) {
    case 0:
      answer.outcome = geodb::Outcome::kFound;
      answer.location.city = std::string(echo->bytes);
      answer.location.coordinates =
          geodb::Coordinates{address.bytes[2] % 181 - 90.0, address.bytes[3] * 1.4 - 180};
      break;
    case 1:
      answer.outcome = geodb::Outcome::kSpecialPurpose;
      answer.location.country = std::string(echo->bytes);
      answer.message = std::string(echo->bytes);
      break;
    default:
      answer.message = std::string(echo->bytes);
  }
  return answer;
}

void check(bool condition) {
  if (!condition) std::abort();
}

// The whole input read as a trace, as POST /route.geojson's body.
int checkTrace(std::string_view input) {
  Echo echo{input};
  std::string collection = geod::RouteGeoJson(input, geod::RouteData{echoLookup, &echo, nullptr});
  check(collection.find_first_of("<>&") == std::string::npos);
  check(nlohmann::json::accept(collection));
  auto geojson = nlohmann::json::parse(collection);
  check(geojson["type"] == "FeatureCollection" && geojson["features"].is_array() &&
        geojson["unrecognized_lines"].is_array());
  for (const auto& feature : geojson["features"]) {
    check(feature["type"] == "Feature" && feature["properties"].is_object());
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\n');
  std::string_view method = split == std::string_view::npos ? "GET" : input.substr(0, split);
  std::string_view path = split == std::string_view::npos ? input : input.substr(split + 1);

  Echo echo{input};
  geod::Reply reply = geod::RouteWith(method, path, echoLookup, &echo);
  std::string_view resource = path.substr(0, path.find('?'));
  // The map's page and files: HTML, scripts and styles, or the JSON error
  // body (500: a standalone page without its files); nothing looked up.
  if (resource == "/" || resource == "/map" || resource.starts_with("/map/")) {
    check(reply.status == 200 || reply.status == 400 || reply.status == 404 ||
          reply.status == 405 || reply.status == 500);
    check(echo.calls == 0);
    if (reply.status != 200) {
      check(reply.contentType == "application/json" && nlohmann::json::accept(reply.body));
      check(nlohmann::json::parse(reply.body)["error"] == reply.status);
    } else {
      check(resource.starts_with("/map/") || reply.body.starts_with("<!DOCTYPE html>"));
    }
    return checkTrace(input);
  }
  check(reply.status == 200 || reply.status == 400 || reply.status == 404 || reply.status == 405);
  check(nlohmann::json::accept(reply.body));
  auto body = nlohmann::json::parse(reply.body);
  check(body.is_object());

  bool underIp = resource.starts_with("/ip/");
  bool health = resource == "/healthz";
  bool route = resource == "/route.geojson";
  bool methodAllowed = method == "GET" || method == "HEAD";
  if (!underIp && !health && !route) check(reply.status == 404);
  if ((underIp || health) && !methodAllowed) check(reply.status == 405);
  if (route) {
    check(reply.status == (method != "POST" ? 405 : resource.size() != path.size() ? 400 : 200));
  } else {
    check(echo.calls == (reply.status == 200 && underIp ? 1 : 0));
  }

  if (route) return checkTrace(input);
  // Health answers are never compressed; every other answer may be.
  if (reply.status == 200) check(reply.compressible == !health);
  if (reply.status == 200 && health) {
    check(body["status"] == "ok");
  } else {
    check(body["error"].is_number_integer() && body["error_message"].is_string());
  }
  if (reply.status == 200 && underIp) {
    std::string_view text = path.substr(4);
    check(text.find_first_of("?/%") == std::string_view::npos);
    auto parsed = geodb::ParseAddress(text);
    check(!parsed.error && parsed.value == echo.asked);
    auto again = geodb::ParseAddress(geodb::AddressText(echo.asked));
    check(!again.error && again.value == echo.asked);
    check(body["error"] == (variant(echo.asked) == 2 ? 1 : 0));
  } else if (reply.status != 200) {
    check(body["error"] == reply.status);
  }
  echo.calls = 0;
  geod::Reply repeated = geod::RouteWith(method, path, echoLookup, &echo);
  check(repeated.status == reply.status && repeated.body == reply.body);
  check(echo.calls <= 1);
  return checkTrace(input);
}
