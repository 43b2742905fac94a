#pragma once

// Resolver answers for tests that must not ask the machine's DNS.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <map>
#include <string>
#include <vector>

#include "tracer/resolver.h"

namespace geotrace {

/// An address of either family from its text; `scopeId` for an IPv6 zone.
inline ResolvedAddress TestAddress(const std::string& text, uint32_t scopeId = 0) {
  if (text.find(':') == std::string::npos) {
    IPv4 v4{};
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), v4.data()), 1) << text;
    return v4;
  }
  IPv6 v6{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), v6.bytes.data()), 1) << text;
  v6.scopeId = scopeId;
  return v6;
}

inline std::vector<ResolvedAddress> TestAddresses(const std::vector<std::string>& texts) {
  std::vector<ResolvedAddress> list;
  for (const std::string& text : texts) list.push_back(TestAddress(text));
  return list;
}

/// A successful answer holding `texts` in that order.
inline ForwardAnswer Found(const std::vector<std::string>& texts) {
  return ForwardAnswer{0, 0, TestAddresses(texts)};
}

/// Answers from a table and notes every name asked; a name not in the table
/// is unknown to it.
struct TableLookup {
  std::map<std::string, ForwardAnswer> answers;
  std::vector<std::string> asked;

  ForwardLookup function() {
    return [this](const std::string& name) {
      asked.push_back(name);
      auto found = answers.find(name);
      return found == answers.end() ? ForwardAnswer{EAI_NONAME, 0, {}} : found->second;
    };
  }
};

}  // namespace geotrace
