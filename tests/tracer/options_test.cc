#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tracer/hop.h"
#include "tracer/options.h"

namespace geotrace {
namespace {

TEST(TracerouteOptions, UnsetRecordYieldsDefaultsAndKeepsThem) {
  TracerouteOptions options;
  EXPECT_EQ(options.Port(), 33434);
  EXPECT_EQ(options.MaxHops(), 64);
  EXPECT_EQ(options.FirstHop(), 1);
  EXPECT_EQ(options.TimeoutMs(), 500);
  EXPECT_EQ(options.Retries(), 3);
  EXPECT_EQ(options.PacketSize(), 52);

  // The defaults were written back: a copy taken now reads the same values,
  // and setting retries to 0 afterwards is still honoured as a real 0.
  TracerouteOptions copy = options;
  EXPECT_EQ(copy.MaxHops(), 64);
  EXPECT_EQ(copy.Retries(), 3);
  copy.SetRetries(0);
  EXPECT_EQ(copy.Retries(), 0);
}

TEST(TracerouteOptions, DefaultIsStoredOnFirstReadOnly) {
  TracerouteOptions options;
  EXPECT_EQ(options.MaxHops(), 64);
  options.SetMaxHops(0);  // zero makes it unset again only through a setter
  EXPECT_EQ(options.MaxHops(), 64);
  options.SetMaxHops(7);
  EXPECT_EQ(options.MaxHops(), 7);
}

TEST(TracerouteOptions, SettersStoreValuesUnchanged) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t given;
    int64_t max_hops, first_hop, timeout_ms, retries;
  };
  const Case cases[] = {
      {0, 64, 1, 500, 0},
      {-1, -1, -1, -1, -1},
      {5, 5, 5, 5, 5},
      {kMin, kMin, kMin, kMin, kMin},
      {kMax, kMax, kMax, kMax, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    TracerouteOptions options;
    options.SetMaxHops(c.given);
    options.SetFirstHop(c.given);
    options.SetTimeoutMs(c.given);
    options.SetRetries(c.given);
    EXPECT_EQ(options.MaxHops(), c.max_hops);
    EXPECT_EQ(options.FirstHop(), c.first_hop);
    EXPECT_EQ(options.TimeoutMs(), c.timeout_ms);
    EXPECT_EQ(options.Retries(), c.retries);
  }
}

TEST(AddressString, DottedQuadWithoutLeadingZeros) {
  const struct {
    IPv4 address;
    const char* text;
  } cases[] = {
      {{192, 168, 0, 1}, "192.168.0.1"},
      {{10, 0, 0, 255}, "10.0.0.255"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {{1, 20, 100, 9}, "1.20.100.9"},
  };
  for (const auto& c : cases) {
    TracerouteHop hop;
    hop.Address = c.address;
    EXPECT_EQ(hop.AddressString(), c.text);
  }
  EXPECT_EQ(TracerouteHop{}.AddressString(), "0.0.0.0");
}

}  // namespace
}  // namespace geotrace
