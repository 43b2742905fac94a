#include "cmd/main/banner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace geotrace {
namespace {

HostAddress V6(const char* text, std::string zone = "") {
  std::array<uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return HostAddress::V6(bytes, std::move(zone));
}

HostAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return HostAddress::V4({a, b, c, d}); }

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
  // None of these may reach a resolver: the test machine has none, so a
  // lookup would fail and show up as an error.
  const Case cases[] = {
      {"", ""},
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0::7", "2001:db8::7"},
      {"::ffff:198.51.100.4", "198.51.100.4"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::0:1%7", "fe80::1%7"},
  };
  for (const Case& c : cases) {
    Result<HostAddress> resolved = ResolveForBanner(c.destination);
    ASSERT_FALSE(resolved.error) << c.destination << ": " << resolved.error.message();
    EXPECT_EQ(AddressText(resolved.value), c.text) << c.destination;
  }
  EXPECT_EQ(ResolveForBanner("").value.family, HostAddress::Family::kNone);
}

TEST(ResolveForBanner, InvalidDomainFailsAsNoSuchHost) {
  for (const char* name : {"nosuch.invalid", "a.b.INVALID.", "invalid"}) {
    Result<HostAddress> resolved = ResolveForBanner(name);
    ASSERT_TRUE(resolved.error) << name;
    EXPECT_EQ(resolved.error.message(), std::string("lookup ") + name + ": no such host");
  }
}

TEST(BannerLine, ShowsTextAsTypedAndTheResolvedAddress) {
  EXPECT_EQ(BannerLine("", HostAddress{}, 31, 52),
            "traceroute to  (), 31 hops max, 52 byte packets\n");
  EXPECT_EQ(BannerLine("router.test", V4(192, 0, 2, 9), 6, 52),
            "traceroute to router.test (192.0.2.9), 6 hops max, 52 byte packets\n");
  EXPECT_EQ(BannerLine("2001:db8:0::1", V6("2001:db8::1"), -3, 52),
            "traceroute to 2001:db8:0::1 (2001:db8::1), -3 hops max, 52 byte packets\n");
}

}  // namespace
}  // namespace geotrace
