// The router as a pure function: every status and body it gives, with a fake
// lookup that records what it was asked.
#include "cmd/geod/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace geod {
namespace {

// The tests hand its address to the router as the opaque context pointer. Each lookup adds one
// entry, so the size of the vector tells whether the router reached the lookup and how often.
struct FakeData {
  std::vector<geodb::IpAddress> asked;
};

// The signature gives a const context, yet the fake has to write to it. Casting const away is
// valid here because each test passes the address of a non-const FakeData.
geodb::Answer fakeLookup(const void* context, const geodb::IpAddress& address) {
  auto* data = static_cast<FakeData*>(const_cast<void*>(context));
  data->asked.push_back(address);
  geodb::Answer answer;
  answer.outcome = geodb::Outcome::kFound;
  answer.location.country = "Japan";
  answer.location.asNumber = std::to_string(address.bytes[3]);
  return answer;
}

// The casts are needed because narrowing an int inside braces does not compile. An argument above
// 255 would wrap silently. The v4 flag keeps its default, which v6() has to clear.
geodb::IpAddress v4(int a, int b, int c, int d) {
  geodb::IpAddress address;
  address.bytes = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                   static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
  return address;
}

// Takes the bytes in network order. The copy checks no bounds, so a list must not exceed the 16
// bytes of an address.
geodb::IpAddress v6(std::initializer_list<std::uint8_t> bytes) {
  geodb::IpAddress address;
  address.v4 = false;
  std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  return address;
}

TEST(RouterTest, AddressLookupsAnsweredFromTheData) {
  struct Case {
    std::string method, path;
    geodb::IpAddress expected;
  };
  // The IPv4-mapped form has to reach the lookup as a 16-byte IPv6 address, with ff ff before the
  // last four bytes, and not folded into plain 192.0.2.7.
  const geodb::IpAddress mapped = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7});
  const Case cases[] = {
      {"GET", "/ip/192.0.2.1", v4(192, 0, 2, 1)},
      {"HEAD", "/ip/203.0.113.254", v4(203, 0, 113, 254)},
      {"GET", "/ip/0.0.0.0", v4(0, 0, 0, 0)},
      {"GET", "/ip/255.255.255.255", v4(255, 255, 255, 255)},
      {"GET", "/ip/2001:db8::1", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"GET", "/ip/::ffff:192.0.2.7", mapped},
  };
  for (const Case& c : cases) {
    FakeData data;
    Reply reply = RouteWith(c.method, c.path, fakeLookup, &data);
    // Has to be an ASSERT: asked[0] is read next and would be out of bounds if no lookup had run.
    ASSERT_EQ(data.asked.size(), 1u) << c.path;
    EXPECT_EQ(data.asked[0], c.expected) << c.path;
    // Builds the expected answer by calling the fake directly, which also appends to data.asked.
    // It therefore has to stay below the checks on that vector.
    geodb::Answer answer = fakeLookup(&data, c.expected);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.body, geodb::AnswerJson(answer)) << c.path;
  }
}

TEST(RouterTest, EverythingElseIsA4xxWithAJsonBodyAndNoLookup) {
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  const std::string notFound = "not found: the service answers GET /ip/ADDRESS";
  const std::string notAllowed = "method not allowed: use GET or HEAD";
  const std::string notAddress = "not an IP address";
  const std::string percent = "percent-encoding is not accepted: send the address as it is written";
  const Case cases[] = {
      // Paths outside /ip/ and the map's: 404 whatever the method and query.
      {"GET", "/index.html", 404, notFound},
      {"GET", "", 404, notFound},
      {"GET", "*", 404, notFound},
      {"GET", "/ip", 404, notFound},
      {"GET", "/ip?x=1", 404, notFound},
      {"GET", "/IP/192.0.2.1", 404, notFound},
      {"GET", "/ipx/192.0.2.1", 404, notFound},
      {"GET", "//ip/192.0.2.1", 404, notFound},
      {"GET", "http://geo.example/ip/192.0.2.1", 404, notFound},
      {"POST", "/favicon.ico", 404, notFound},
      // Under /ip/: the method is checked before the address.
      {"POST", "/ip/192.0.2.1", 405, notAllowed},
      {"PUT", "/ip/", 405, notAllowed},
      {"OPTIONS", "/ip/192.0.2.1", 405, notAllowed},
      {"get", "/ip/192.0.2.1", 405, notAllowed},
      {"", "/ip/192.0.2.1", 405, notAllowed},
      // Queries, segments, encodings.
      {"GET", "/ip/", 400, "no address after /ip/"},
      {"GET", "/ip/?", 400, "a query is not accepted"},
      {"GET", "/ip/192.0.2.1?", 400, "a query is not accepted"},
      {"GET", "/ip/192.0.2.1?fields=country", 400, "a query is not accepted"},
      {"HEAD", "/ip/192.0.2.1/", 400, "extra path segments after the address"},
      {"GET", "/ip/192.0.2.1/city", 400, "extra path segments after the address"},
      {"GET", "/ip//192.0.2.1", 400, "extra path segments after the address"},
      {"GET", "/ip/../ip/192.0.2.1", 400, "extra path segments after the address"},
      {"GET", "/ip/192.0.2.%31", 400, percent},
      {"GET", "/ip/fe80::1%25eth0", 400, percent},
      {"GET", "/ip/fe80::1%eth0", 400, percent},
      // Addresses the parser refuses: out of range, short, long, padded, names.
      {"GET", "/ip/256.0.0.1", 400, notAddress},
      {"GET", "/ip/192.0.2", 400, notAddress},
      {"GET", "/ip/192.0.2.1.5", 400, notAddress},
      {"GET", "/ip/192.0.2.01", 400, notAddress},
      {"GET", "/ip/+192.0.2.1", 400, notAddress},
      {"GET", "/ip/192.0.2.1 ", 400, notAddress},
      {"GET", "/ip/0x7f.0.0.1", 400, notAddress},
      {"GET", "/ip/example.com", 400, notAddress},
      {"GET", "/ip/2001:db8::g", 400, notAddress},
      {"GET", "/ip/2001:db8:::1", 400, notAddress},
      {"GET", "/ip/[2001:db8::1]", 400, notAddress},
      {"GET", std::string("/ip/192.0.2.1\0", 14), 400, notAddress},
  };
  for (const Case& c : cases) {
    FakeData data;
    Reply reply = RouteWith(c.method, c.path, fakeLookup, &data);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    // The number in the body repeats the HTTP status. Plain concatenation is enough because none
    // of the messages holds a character that JSON must escape.
    EXPECT_EQ(reply.body, "{\"error\":" + std::to_string(c.status) + ",\"error_message\":\"" +
                              c.message + "\"}")
        << c.method << " " << c.path;
    EXPECT_TRUE(data.asked.empty()) << c.method << " " << c.path;
  }
}

// Reads the same context as fakeLookup but records nothing, so with fresh data it returns
// {"files":0}.
std::string fakeHealth(const void* context) {
  auto* data = static_cast<FakeData*>(const_cast<void*>(context));
  return "{\"files\":" + std::to_string(data->asked.size()) + "}";
}

TEST(RouterTest, HealthAndTheTimeBeforeDataIsInService) {
  struct Case {
    std::string method, path;
    bool dataInService;
    int status;
    std::string body;
    bool compressible;
  };
  const std::string noData = R"({"error":503,"error_message":"no data loaded yet"})";
  const std::string health = R"({"files":0})";
  // A well-formed request without data gets 503, while a malformed address gets 400 even then.
  // Only the health answers themselves, 200 or 503, are marked not compressible; a refused request
  // under /healthz, such as a POST, is compressible like other errors.
  const Case cases[] = {
      {"GET", "/healthz", true, 200, health, false},
      {"HEAD", "/healthz", true, 200, health, false},
      {"GET", "/healthz", false, 503, noData, false},
      {"HEAD", "/healthz", false, 503, noData, false},
      {"GET", "/ip/192.0.2.1", false, 503, noData, true},
      // Requests that are wrong whatever the data stay 4xx.
      {"GET", "/ip/192.0.2", false, 400, R"({"error":400,"error_message":"not an IP address"})",
       true},
      {"POST", "/healthz", true, 405,
       R"({"error":405,"error_message":"method not allowed: use GET or HEAD"})", true},
      {"GET", "/healthz?verbose=1", true, 400,
       R"({"error":400,"error_message":"a query is not accepted"})", true},
      {"GET", "/healthz/", true, 404,
       R"({"error":404,"error_message":"not found: the service answers GET /ip/ADDRESS"})", true},
      {"GET", "/healthzx", false, 404,
       R"({"error":404,"error_message":"not found: the service answers GET /ip/ADDRESS"})", true},
      {"GET", "/HEALTHZ", true, 404,
       R"({"error":404,"error_message":"not found: the service answers GET /ip/ADDRESS"})", true},
  };
  for (const Case& c : cases) {
    FakeData data;
    RouteData route;
    // Without data the route stays default-constructed, which is how the router is told that
    // nothing is in service. Lookup and health share the one context pointer.
    if (c.dataInService) route = {fakeLookup, &data, fakeHealth};
    Reply reply = RouteWith(c.method, c.path, route);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(reply.compressible, c.compressible) << c.method << " " << c.path;
    // Holds for the whole table because its /ip/ rows run without data and a health request must
    // not cause a lookup.
    EXPECT_TRUE(data.asked.empty()) << c.method << " " << c.path;
  }
  // The answers themselves may be compressed.
  FakeData data;
  // Kept out of the table because a successful lookup fills data.asked, which the loop requires to
  // be empty.
  Reply answer = RouteWith("GET", "/ip/192.0.2.1", RouteData{fakeLookup, &data, fakeHealth});
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.compressible);
}

}  // namespace
}  // namespace geod
