#include "cmd/main/banner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "tests/tracer/resolver_fakes.h"

namespace geotrace {
namespace {

HostAddress V6(const char* text, std::string zone = "") {
  std::array<uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return HostAddress::V6(bytes, std::move(zone));
}

HostAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return HostAddress::V4({a, b, c, d}); }

// No interface has this index, so its zone can only be shown as the number.
constexpr uint32_t kNoSuchInterface = 4'000'000'000u;

// A resolver that knows a few names and notes every name asked of it.
struct FakeResolver : TableLookup {
  FakeResolver() {
    answers = {
        {"dual.test", Found({"2001:db8::1", "198.51.100.2", "192.0.2.1"})},
        {"mapped.test", Found({"2001:db8::1", "::ffff:203.0.113.9", "192.0.2.1"})},
        {"v6only.test", Found({"2001:db8::1", "2001:db8::2"})},
        {"a:b", Found({"192.0.2.1", "2001:db8::2", "2001:db8::1"})},
        {"lo.test", ForwardAnswer{0, 0, {TestAddress("fe80::1", if_nametoindex("lo"))}}},
        {"gone.test", ForwardAnswer{0, 0, {TestAddress("fe80::2", kNoSuchInterface)}}},
        {"empty.test", ForwardAnswer{0, 0, {}}},
        {"flaky.test", ForwardAnswer{EAI_AGAIN, 0, {}}},
    };
  }
};

TEST(AddressText, WritesIPv6InTheRecommendedForm) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays 0
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // of two equal runs, the first
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run wins
      {"fe80::00ab:cdef", "fe80::ab:cdef"},
      {"::c000:201", "::c000:201"},  // not the ::a.b.c.d form some libraries print
      {"64:ff9b::c000:201", "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::ffff:192.0.2.33", "192.0.2.33"},  // mapped IPv4 as a dotted quad
      {"::ffff:0:0", "0.0.0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressText(V6(c.input)), c.text) << c.input;
}

TEST(AddressText, CoversEmptyIPv4AndZones) {
  EXPECT_EQ(AddressText(HostAddress{}), "");
  EXPECT_EQ(AddressText(V4(192, 0, 2, 1)), "192.0.2.1");
  EXPECT_EQ(AddressText(V4(0, 0, 0, 0)), "0.0.0.0");
  EXPECT_EQ(AddressText(V4(255, 255, 255, 255)), "255.255.255.255");
  EXPECT_EQ(AddressText(V6("fe80::1", "eth0")), "fe80::1%eth0");
}

TEST(ChooseAddress, PrefersTheFamilyTheTextSuggests) {
  const HostAddress v4a = V4(192, 0, 2, 1), v4b = V4(198, 51, 100, 2);
  const HostAddress v6a = V6("2001:db8::1"), v6b = V6("2001:db8::2"),
                    mapped = V6("::ffff:203.0.113.9");
  struct Case {
    const char* destination;
    std::vector<HostAddress> addresses;
    const char* chosen;
  };
  const Case cases[] = {
      {"dual.test", {v6a, v6b, v4a, v4b}, "192.0.2.1"},
      {"dual.test", {v4b, v6a, v4a}, "198.51.100.2"},
      {"v6only.test", {v6b, v6a}, "2001:db8::2"},  // none preferred: the first
      {"a:b", {v4a, v6b, v6a}, "2001:db8::2"},
      {"a:b", {v4a, v4b}, "192.0.2.1"},
      {"a:b", {mapped, v6a}, "2001:db8::1"},  // a mapped address counts as IPv4
      {"plain", {mapped, v4a}, "203.0.113.9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressText(ChooseAddress(c.destination, c.addresses)), c.chosen) << c.destination;
  }
}

TEST(ResolveForBanner, TakesLiteralsAndTheEmptyTextWithoutLookup) {
  struct Case {
    const char* destination;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0::7", "2001:db8::7"},
      {"::ffff:198.51.100.4", "198.51.100.4"},
      {"fe80::1%eth0", "fe80::1%eth0"},  // the zone as typed, known or not
      {"fe80::0:1%7", "fe80::1%7"},
  };
  for (const Case& c : cases) {
    FakeResolver resolver;
    Result<HostAddress> resolved = ResolveForBanner(c.destination, resolver.function());
    ASSERT_FALSE(resolved.error) << c.destination << ": " << resolved.error.message();
    EXPECT_EQ(AddressText(resolved.value), c.text) << c.destination;
    EXPECT_TRUE(resolver.asked.empty()) << c.destination;
  }
  FakeResolver resolver;
  EXPECT_EQ(ResolveForBanner("", resolver.function()).value.family, HostAddress::Family::kNone);
}

TEST(ResolveForBanner, NamesGoToTheLookupAndTheChosenAddressIsShown) {
  struct Case {
    const char* destination;
    const char* text;
  };
  const Case cases[] = {
      {"dual.test", "198.51.100.2"},        // IPv6 first, IPv4 later: the IPv4 one
      {"mapped.test", "203.0.113.9"},       // a mapped address counts as IPv4
      {"v6only.test", "2001:db8::1"},       // no IPv4: the first, although the trace will fail
      {"a:b", "2001:db8::2"},               // a colon asks for IPv6
      {"lo.test", "fe80::1%lo"},            // the zone by the interface's name
      {"gone.test", "fe80::2%4000000000"},  // or its number when it has none
      {"fe80::1%", "fe80::1"},              // an empty zone makes it no literal
  };
  ASSERT_NE(if_nametoindex("lo"), 0u);
  for (const Case& c : cases) {
    FakeResolver resolver;
    resolver.answers["fe80::1%"] = Found({"fe80::1"});
    Result<HostAddress> resolved = ResolveForBanner(c.destination, resolver.function());
    ASSERT_FALSE(resolved.error) << c.destination << ": " << resolved.error.message();
    EXPECT_EQ(AddressText(resolved.value), c.text) << c.destination;
    EXPECT_EQ(resolver.asked, std::vector<std::string>{c.destination});
  }
}

TEST(ResolveForBanner, LookupFailuresAreTheResolversErrors) {
  struct Case {
    const char* destination;
    const char* error;
  };
  const Case cases[] = {
      {"nosuch.invalid", "lookup nosuch.invalid: no such host"},
      {"a.b.INVALID.", "lookup a.b.INVALID.: no such host"},
      {"invalid", "lookup invalid: no such host"},
      {"empty.test", "lookup empty.test: no such host"},  // an answer without addresses
      {"flaky.test", "lookup flaky.test: temporary failure in name resolution"},
  };
  for (const Case& c : cases) {
    FakeResolver resolver;
    Result<HostAddress> resolved = ResolveForBanner(c.destination, resolver.function());
    ASSERT_TRUE(resolved.error) << c.destination;
    EXPECT_EQ(resolved.error.message(), c.error);
    EXPECT_EQ(resolver.asked, std::vector<std::string>{c.destination});
  }
}

// The banner and the trace resolve the text each by itself: they agree on
// an address that has IPv4 and on a failed lookup, and a destination with
// IPv6 only is shown in the banner and then fails in the trace.
TEST(ResolveForBanner, AgainstTheTracersDestination) {
  struct Case {
    const char* destination;
    const char* banner;  // address text, or the banner's error
    const char* traced;  // dotted quad, or the trace's error
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.8", "192.0.2.8", "192.0.2.8"},
      {"dual.test", "198.51.100.2", "198.51.100.2"},
      {"mapped.test", "203.0.113.9", "203.0.113.9"},
      {"v6only.test", "2001:db8::1", "lookup v6only.test: no IPv4 address"},
      {"2001:db8::1", "2001:db8::1", "lookup 2001:db8::1: no IPv4 address"},
      {"nosuch.test", "lookup nosuch.test: no such host", "lookup nosuch.test: no such host"},
      {"flaky.test", "lookup flaky.test: temporary failure in name resolution",
       "lookup flaky.test: temporary failure in name resolution"},
  };
  for (const Case& c : cases) {
    FakeResolver resolver;
    const Result<HostAddress> banner = ResolveForBanner(c.destination, resolver.function());
    const Result<IPv4> traced = destAddr(c.destination, resolver.function());
    EXPECT_EQ(banner.error ? banner.error.message() : AddressText(banner.value), c.banner)
        << c.destination;
    EXPECT_EQ(traced.error ? traced.error.message() : DottedQuad(traced.value), c.traced)
        << c.destination;
  }
}

TEST(BannerLine, ShowsTextAsTypedAndTheResolvedAddress) {
  EXPECT_EQ(BannerLine("", HostAddress{}, 31, 52),
            "traceroute to  (), 31 hops max, 52 byte packets\n");
  EXPECT_EQ(BannerLine("router.test", V4(192, 0, 2, 9), 6, 52),
            "traceroute to router.test (192.0.2.9), 6 hops max, 52 byte packets\n");
  EXPECT_EQ(BannerLine("2001:db8:0::1", V6("2001:db8::1"), -3, 52),
            "traceroute to 2001:db8:0::1 (2001:db8::1), -3 hops max, 52 byte packets\n");
  EXPECT_EQ(BannerLine("::ffff:192.0.2.1", V6("::ffff:192.0.2.1"), 31, 52),
            "traceroute to ::ffff:192.0.2.1 (192.0.2.1), 31 hops max, 52 byte packets\n");
}

}  // namespace
}  // namespace geotrace
