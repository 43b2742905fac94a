/*
 * Pins down which texts count as an IP address and how an accepted one is written back. Good texts
 * go through the parser and then the formatter, so one table checks both, and the raw bytes are
 * checked separately for one address. Bad texts must be refused as a whole, with one and the same
 * message whatever is wrong with them.
 */
#include "geodb/address.h"

#include <gtest/gtest.h>

#include <string>

namespace geodb {
namespace {

TEST(ParseAddress, AcceptsStrictForms) {
  struct Case {
    std::string text;
    bool v4;
    std::string canonical;
  };
  // Different spellings of one address meet in one text: 2001:DB8::1 and the fully written form
  // both come back as 2001:db8::1. The IPv4-mapped address stays IPv6 and keeps its dotted tail.
  for (const Case& c : std::initializer_list<Case>{
           {"0.0.0.0", true, "0.0.0.0"},
           {"8.8.8.8", true, "8.8.8.8"},
           {"255.255.255.255", true, "255.255.255.255"},
           {"192.0.2.10", true, "192.0.2.10"},
           {"::", false, "::"},
           {"::1", false, "::1"},
           {"2001:DB8::1", false, "2001:db8::1"},
           {"2001:0db8:0000:0000:0000:0000:0000:0001", false, "2001:db8::1"},
           {"::ffff:192.0.2.1", false, "::ffff:192.0.2.1"},
           {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false,
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       }) {
    geotrace::Result<IpAddress> parsed = ParseAddress(c.text);
    ASSERT_FALSE(parsed.error) << c.text << ": " << parsed.error.message();
    EXPECT_EQ(parsed.value.v4, c.v4) << c.text;
    EXPECT_EQ(AddressText(parsed.value), c.canonical) << c.text;
  }
  // The round trip above would not notice if parser and formatter shared the same wrong byte
  // order. Here the bytes are set by hand, with the first octet in bytes[0].
  IpAddress expected;
  expected.bytes[0] = 192;
  expected.bytes[1] = 0;
  expected.bytes[2] = 2;
  expected.bytes[3] = 10;
  EXPECT_EQ(ParseAddress("192.0.2.10").value, expected);
}

TEST(ParseAddress, RejectsEverythingElse) {
  for (const std::string& text : std::initializer_list<std::string>{"",
                                                                    " 8.8.8.8",
                                                                    "8.8.8.8 ",
                                                                    "8.8.8",
                                                                    "8.8.8.8.8",
                                                                    "8.8.8.",
                                                                    ".8.8.8",
                                                                    "08.8.8.8",
                                                                    "8.8.8.00",
                                                                    "256.1.1.1",
                                                                    "1.1.1.1000",
                                                                    "-1.1.1.1",
                                                                    "+1.1.1.1",
                                                                    "0x8.8.8.8",
                                                                    "8..8.8",
                                                                    "1e1.1.1.1",
                                                                    "localhost",
                                                                    "fe80::1%eth0",
                                                                    "2001:db8::1/64",
                                                                    "[::1]",
                                                                    ":::",
                                                                    "1:2:3:4:5:6:7:8:9",
                                                                    "2001:db8::g",
                                                                    "::ffff:08.8.8.8",
                                                                    std::string("8.8.8.8\0", 8),
                                                                    std::string(100, ':')}) {
    geotrace::Result<IpAddress> parsed = ParseAddress(text);
    // The quotes make a leading or trailing space visible in the failure message.
    ASSERT_TRUE(parsed.error) << "accepted \"" << text << "\"";
    EXPECT_EQ(parsed.error.message(), "not an IP address");
  }
}

}  // namespace
}  // namespace geodb
