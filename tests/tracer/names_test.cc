/*
 * Checks the rules for names that come from reverse lookups. The first table covers a single name:
 * its characters, hyphens, empty labels and length limits. The second covers the choice of one
 * host from a list, which builds on those rules, since one ill-formed name empties the result.
 */
#include "tracer/internal/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace geotrace {
namespace {

TEST(DomainName, WellFormedTable) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  const std::string first3 = label63 + "." + label63 + "." + label63 + ".";
  // Three labels of 63 with their dots take 192 characters; 61 more and a final dot make 254.
  const std::string name254 = first3 + std::string(61, 'b') + ".";  // 254 with its dot
  const std::string name255 = first3 + std::string(62, 'b') + ".";  // one too many
  const std::string name253 = first3 + std::string(61, 'b');        // 254 once the dot is added
  const std::string name254NoDot = first3 + std::string(62, 'b');   // 255 once the dot is added
  ASSERT_EQ(name254.size(), 254u);
  ASSERT_EQ(name255.size(), 255u);
  // The length limit counts the final dot even when it is not written: 253 characters without it
  // pass, 254 without it do not.
  const struct {
    std::string name;
    bool wellFormed;
  } cases[] = {
      {"router1", true},
      {"r1.example.test", true},
      {"r1.example.test.", true},
      {"under_score.example.", true},
      {"a-b.c-d.", true},
      {"0.1.2.3.in-addr.arpa.", true},
      {label63 + ".test.", true},
      {name254, true},
      {name253, true},
      {"", false},
      {".", false},
      {label64 + ".test.", false},
      {name255, false},
      {name254NoDot, false},
      {"-r1.example.", false},
      {"r1-.example.", false},
      {"r1.-example.", false},
      {"r1..example.", false},
      {".r1.example.", false},
      {"r1.example..", false},
      {"r 1.example.", false},
      {"r1.exa*mple.", false},
      {"r\xc3\xa9.example.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWellFormedDomainName(c.name), c.wellFormed) << c.name;
}

TEST(ReverseNames, HostIsFirstNameFullyQualifiedUnlessAnyNameIsIllFormed) {
  const struct {
    std::vector<std::string> names;
    std::string host;
  } cases[] = {
      {{}, ""},
      {{"r1.example.test"}, "r1.example.test."},
      {{"r1.example.test."}, "r1.example.test."},
      {{"router1"}, "router1"},
      {{"r1.example.test", "r1", "other.example"}, "r1.example.test."},
      {{"r1", "r1.example.test"}, "r1"},
      {{"bad name.example"}, ""},
      {{"r1.example.test", "bad..alias"}, ""},
      {{"r1.example.test", ""}, ""},
      {{std::string(64, 'x') + ".example"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostFromReverseNames(c.names), c.host) << ::testing::PrintToString(c.names);
  }
}

}  // namespace
}  // namespace geotrace
