/*
 * Checks how a destination name becomes one IPv4 address and how failures are worded. destAddr is
 * given a TableLookup in place of DNS, which also records the names asked, so a test can tell a
 * literal handled directly from a real query. firstIPv4 is tested alone on lists of addresses, and
 * systemForwardLookup is run against the C library with numeric texts only.
 */
#include "tracer/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "tests/tracer/resolver_fakes.h"

namespace geotrace {
namespace {

TEST(ErrorTexts, SystemErrorsInLowerCase) {
  EXPECT_EQ(systemErrorText(EPERM), "operation not permitted");
  EXPECT_EQ(systemErrorText(EMFILE), "too many open files");
  EXPECT_EQ(systemErrorText(EACCES), "permission denied");
}

// The errno value matters only with EAI_SYSTEM, where its text replaces the resolver's own.
// EAI_NONAME and EAI_NODATA share one message.
TEST(ErrorTexts, ResolverFailures) {
  const struct {
    int code;
    int errnum;
    std::string text;
  } cases[] = {
      {EAI_NONAME, 0, "lookup gw.example: no such host"},
      {EAI_NODATA, 0, "lookup gw.example: no such host"},
      {EAI_AGAIN, 0, "lookup gw.example: temporary failure in name resolution"},
      {EAI_FAIL, 0, "lookup gw.example: non-recoverable failure in name resolution"},
      {EAI_SYSTEM, EMFILE, "lookup gw.example: too many open files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolverError("gw.example", c.code, c.errnum).message(), c.text);
  }
}

TEST(DestinationAddress, FirstIPv4OfResolverAnswer) {
  const struct {
    std::string name;
    std::vector<std::string> list;
    IPv4 address;
    std::string error;
  } cases[] = {
      {"first of two IPv4", {"192.0.2.5", "192.0.2.6"}, {192, 0, 2, 5}, ""},
      {"IPv6 first", {"2001:db8::1", "198.51.100.7"}, {198, 51, 100, 7}, ""},
      {"mapped IPv6", {"::ffff:203.0.113.4", "192.0.2.1"}, {203, 0, 113, 4}, ""},
      {"only IPv6", {"2001:db8::1", "::1"}, {}, "lookup h.example: no IPv4 address"},
      {"empty answer", {}, {}, "lookup h.example: no such host"},
  };
  for (const auto& c : cases) {
    const Result<IPv4> result = firstIPv4("h.example", TestAddresses(c.list));
    EXPECT_EQ(result.error.message(), c.error) << c.name;
    EXPECT_EQ(bool(result.error), !c.error.empty()) << c.name;
    EXPECT_EQ(result.value, c.address) << c.name;
  }
}

// The table is empty and must stay unasked, also for the empty text and for an IPv6 literal, which
// both fail without a query.
TEST(DestinationAddress, LiteralsNeedNoQuery) {
  const struct {
    std::string text;
    IPv4 address;
    std::string error;
  } cases[] = {
      {"192.0.2.77", {192, 0, 2, 77}, ""},
      {"203.0.113.255", {203, 0, 113, 255}, ""},
      {"::ffff:198.51.100.3", {198, 51, 100, 3}, ""},
      {"", {}, "lookup : no such host"},
      {"2001:db8::9", {}, "lookup 2001:db8::9: no IPv4 address"},
  };
  for (const auto& c : cases) {
    TableLookup lookup;
    const Result<IPv4> result = destAddr(c.text, lookup.function());
    EXPECT_EQ(result.error.message(), c.error) << c.text;
    EXPECT_EQ(bool(result.error), !c.error.empty()) << c.text;
    EXPECT_EQ(result.value, c.address) << c.text;
    EXPECT_TRUE(lookup.asked.empty()) << c.text;
  }
}

// The name nosuch.test is missing from the table on purpose, so the lookup reports it as unknown.
TEST(DestinationAddress, NamesAreAskedOnceAndTheirAnswerDecides) {
  TableLookup lookup;
  lookup.answers = {
      {"dual.test", {0, 0, TestAddresses({"2001:db8::1", "192.0.2.8", "192.0.2.9"})}},
      {"v6only.test", {0, 0, TestAddresses({"2001:db8::1", "2001:db8::2"})}},
      {"mapped.test", {0, 0, TestAddresses({"2001:db8::1", "::ffff:198.51.100.1"})}},
      {"slow.test", {EAI_AGAIN, 0, {}}},
      {"nofiles.test", {EAI_SYSTEM, EMFILE, {}}},
  };
  const struct {
    std::string name;
    IPv4 address;
    std::string error;
  } cases[] = {
      {"dual.test", {192, 0, 2, 8}, ""},
      {"mapped.test", {198, 51, 100, 1}, ""},
      {"v6only.test", {}, "lookup v6only.test: no IPv4 address"},
      {"nosuch.test", {}, "lookup nosuch.test: no such host"},
      {"slow.test", {}, "lookup slow.test: temporary failure in name resolution"},
      {"nofiles.test", {}, "lookup nofiles.test: too many open files"},
  };
  for (const auto& c : cases) {
    // The table is shared by all cases, so earlier names are dropped before checking that this one
    // was asked exactly once.
    lookup.asked.clear();
    const Result<IPv4> result = destAddr(c.name, lookup.function());
    EXPECT_EQ(result.error.message(), c.error) << c.name;
    EXPECT_EQ(result.value, c.address) << c.name;
    EXPECT_EQ(lookup.asked, std::vector<std::string>{c.name});
  }
}

// Numeric texts are answered by the C library itself, so these ask no
// server; they show how its answer is read.
TEST(SystemForwardLookup, ReadsBothFamiliesOfTheLibrarysAnswer) {
  // A mapped address stays IPv6 here; turning it into IPv4 is left to firstIPv4.
  const struct {
    std::string text;
    std::string address;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8::7", "2001:db8::7"},
      {"::ffff:203.0.113.5", "::ffff:203.0.113.5"},
  };
  for (const auto& c : cases) {
    const ForwardAnswer answer = systemForwardLookup(c.text);
    ASSERT_EQ(answer.code, 0) << c.text;
    // Exactly one entry is expected, although getaddrinfo can list the same address once per
    // socket type.
    EXPECT_EQ(answer.addresses, std::vector<ResolvedAddress>{TestAddress(c.address)}) << c.text;
  }
}

// The banner shows the zone of a link-local address, so the answer keeps it.
TEST(SystemForwardLookup, KeepsTheInterfaceOfAScopedAddress) {
  const uint32_t loopback = if_nametoindex("lo");
  // Index 0 means the interface was not found, and it would make the scoped cases look the same as
  // the unscoped one.
  ASSERT_NE(loopback, 0u);
  // A zone may be given by interface name or by number, and both must give the same index.
  const struct {
    std::string text;
    uint32_t scopeId;
  } cases[] = {
      {"fe80::1%lo", loopback},
      {"fe80::1%" + std::to_string(loopback), loopback},
      {"fe80::1", 0},
  };
  for (const auto& c : cases) {
    const ForwardAnswer answer = systemForwardLookup(c.text);
    ASSERT_EQ(answer.code, 0) << c.text;
    // inet_pton accepts no zone, so the expected address is built without one and its scope set by
    // hand.
    IPv6 want = std::get<IPv6>(TestAddress("fe80::1"));
    want.scopeId = c.scopeId;
    EXPECT_EQ(answer.addresses, std::vector<ResolvedAddress>{want}) << c.text;
  }
}

}  // namespace
}  // namespace geotrace
