#include "tracer/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tracer/hop.h"

namespace geotrace {
namespace {

// The six settings as data: how each is read and set (the port and the
// packet size have no setter) and the default an unset one reads as.
struct Setting {
  const char* name;
  int64_t (TracerouteOptions::*read)();
  void (TracerouteOptions::*set)(int64_t);
  int64_t defaultValue;
};

const Setting kSettings[] = {
    {"Port", &TracerouteOptions::Port, nullptr, 33434},
    {"MaxHops", &TracerouteOptions::MaxHops, &TracerouteOptions::SetMaxHops, 64},
    {"FirstHop", &TracerouteOptions::FirstHop, &TracerouteOptions::SetFirstHop, 1},
    {"TimeoutMs", &TracerouteOptions::TimeoutMs, &TracerouteOptions::SetTimeoutMs, 500},
    {"Retries", &TracerouteOptions::Retries, &TracerouteOptions::SetRetries, 3},
    {"PacketSize", &TracerouteOptions::PacketSize, nullptr, 52},
};

TEST(TracerouteOptions, AnUnsetSettingReadsAsItsDefaultAndStoresIt) {
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    TracerouteOptions options;
    EXPECT_EQ((options.*s.read)(), s.defaultValue);
    // Written back: the record is no longer a fresh one...
    EXPECT_NE(options, TracerouteOptions{});
    if (s.set != nullptr) {
      // ...but one with exactly that default stored and nothing else.
      TracerouteOptions stored;
      (stored.*s.set)(s.defaultValue);
      EXPECT_EQ(options, stored);
    }
    // A copy taken now holds the default too, and reading it again changes nothing.
    TracerouteOptions copy = options;
    EXPECT_EQ((copy.*s.read)(), s.defaultValue);
    EXPECT_EQ(copy, options);
    // The others stay unset: reading one of them still changes the record.
    for (const Setting& other : kSettings) {
      if (&other == &s) continue;
      TracerouteOptions before = options;
      EXPECT_EQ((before.*other.read)(), other.defaultValue) << other.name;
      EXPECT_NE(before, options) << other.name;
    }
  }
}

TEST(TracerouteOptions, SettersStoreValuesUnchanged) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (const Setting& s : kSettings) {
    if (s.set == nullptr) continue;
    const bool retries = s.read == &TracerouteOptions::Retries;
    struct Case {
      int64_t given, read;
    };
    // Zero is "not given" for all but the retry count, which keeps it apart
    // from a count never set.
    const Case cases[] = {
        {0, retries ? 0 : s.defaultValue}, {-1, -1}, {5, 5}, {kMin, kMin}, {kMax, kMax}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + " set to " + std::to_string(c.given));
      TracerouteOptions options;
      (options.*s.set)(c.given);
      EXPECT_EQ((options.*s.read)(), c.read);
      // Set after a read has stored the default, the value counts the same way.
      TracerouteOptions read_first;
      EXPECT_EQ((read_first.*s.read)(), s.defaultValue);
      (read_first.*s.set)(c.given);
      EXPECT_EQ((read_first.*s.read)(), c.read);
      EXPECT_EQ(read_first, options);
    }
  }
}

TEST(AddressString, DottedQuadWithoutLeadingZeros) {
  const struct {
    IPv4 address;
    const char* text;
  } cases[] = {
      {{192, 168, 0, 1}, "192.168.0.1"}, {{10, 0, 0, 255}, "10.0.0.255"},
      {{0, 0, 0, 0}, "0.0.0.0"},         {{255, 255, 255, 255}, "255.255.255.255"},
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
