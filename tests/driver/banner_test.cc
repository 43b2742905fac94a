#include "cmd/main/banner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <map>
#include <string>
#include <vector>

namespace geotrace {
namespace {

ResolvedAddress Address(const std::string& text) {
  if (text.find(':') == std::string::npos) {
    IPv4 v4{};
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), v4.data()), 1) << text;
    return v4;
  }
  IPv6 v6{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), v6.data()), 1) << text;
  return v6;
}

ForwardAnswer Found(const std::vector<std::string>& texts) {
  ForwardAnswer answer;
  for (const std::string& text : texts) answer.addresses.push_back(Address(text));
  return answer;
}

// A resolver that knows a few names and notes every name asked of it.
struct FakeResolver {
  std::map<std::string, ForwardAnswer> answers = {
      {"dual.test", Found({"2001:db8::1", "198.51.100.2", "192.0.2.1"})},
      {"mapped.test", Found({"2001:db8::1", "::ffff:203.0.113.9", "192.0.2.1"})},
      {"v6only.test", Found({"2001:db8::1", "2001:db8::2"})},
      {"flaky.test", ForwardAnswer{EAI_AGAIN, 0, {}}},
  };
  std::vector<std::string> asked;

  ForwardLookup Function() {
    return [this](const std::string& name) {
      asked.push_back(name);
      auto found = answers.find(name);
      return found == answers.end() ? ForwardAnswer{EAI_NONAME, 0, {}} : found->second;
    };
  }
};

TEST(ResolveForBanner, ShowsTheAddressTheTraceUsesOrItsError) {
  struct Case {
    const char* destination;
    const char* text;   // the banner's address
    const char* error;  // or the error that ends the run before the banner
    bool asks;
  };
  const Case cases[] = {
      {"", "", "", false},
      {"192.0.2.1", "192.0.2.1", "", false},
      {"::ffff:198.51.100.4", "198.51.100.4", "", false},
      {"dual.test", "198.51.100.2", "", true},   // the first IPv4, IPv6 first or not
      {"mapped.test", "203.0.113.9", "", true},  // a mapped address counts as IPv4
      {"v6only.test", "", "lookup v6only.test: no IPv4 address", true},
      {"2001:DB8:0:0::7", "", "lookup 2001:DB8:0:0::7: no IPv4 address", false},
      {"nosuch.invalid", "", "lookup nosuch.invalid: no such host", true},
      {"a.b.INVALID.", "", "lookup a.b.INVALID.: no such host", true},
      {"flaky.test", "", "lookup flaky.test: temporary failure in name resolution", true},
  };
  for (const Case& c : cases) {
    FakeResolver resolver;
    const Result<std::string> resolved = ResolveForBanner(c.destination, resolver.Function());
    EXPECT_EQ(resolved.error.message(), c.error) << c.destination;
    EXPECT_EQ(bool(resolved.error), *c.error != '\0') << c.destination;
    EXPECT_EQ(resolved.value, c.text) << c.destination;
    EXPECT_EQ(resolver.asked,
              c.asks ? std::vector<std::string>{c.destination} : std::vector<std::string>{})
        << c.destination;
  }
}

// The banner must not show an address the trace would not go to: with the
// same resolver answers, both find the same address or the same failure.
TEST(ResolveForBanner, AgreesWithTheTracersDestination) {
  for (const char* destination : {"192.0.2.7", "::ffff:192.0.2.8", "dual.test", "mapped.test",
                                  "v6only.test", "2001:db8::1", "nosuch.test", "flaky.test"}) {
    FakeResolver resolver;
    const Result<std::string> banner = ResolveForBanner(destination, resolver.Function());
    const Result<IPv4> traced = destAddr(destination, resolver.Function());
    EXPECT_EQ(banner.error.message(), traced.error.message()) << destination;
    if (!traced.error) {
      EXPECT_EQ(banner.value, DottedQuad(traced.value)) << destination;
    }
  }
}

TEST(BannerLine, ShowsTextAsTypedAndTheResolvedAddress) {
  EXPECT_EQ(BannerLine("", "", 31, 52), "traceroute to  (), 31 hops max, 52 byte packets\n");
  EXPECT_EQ(BannerLine("router.test", "192.0.2.9", 6, 52),
            "traceroute to router.test (192.0.2.9), 6 hops max, 52 byte packets\n");
  EXPECT_EQ(BannerLine("::ffff:192.0.2.1", "192.0.2.1", -3, 52),
            "traceroute to ::ffff:192.0.2.1 (192.0.2.1), -3 hops max, 52 byte packets\n");
}

}  // namespace
}  // namespace geotrace
