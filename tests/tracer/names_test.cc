#include "tracer/internal/names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "tracer/internal/linux_network.h"

namespace geotrace {
namespace {

TEST(DomainName, WellFormedTable) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  const std::string first3 = label63 + "." + label63 + "." + label63 + ".";
  const std::string name254 = first3 + std::string(61, 'b') + ".";   // 254 with its dot
  const std::string name255 = first3 + std::string(62, 'b') + ".";   // one too many
  const std::string name253 = first3 + std::string(61, 'b');         // 254 once the dot is added
  const std::string name254NoDot = first3 + std::string(62, 'b');    // 255 once the dot is added
  ASSERT_EQ(name254.size(), 254u);
  ASSERT_EQ(name255.size(), 255u);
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

TEST(ErrorTexts, SystemErrorsInLowerCase) {
  EXPECT_EQ(systemErrorText(EPERM), "operation not permitted");
  EXPECT_EQ(systemErrorText(EMFILE), "too many open files");
  EXPECT_EQ(systemErrorText(EACCES), "permission denied");
}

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
  for (const auto& c : cases) EXPECT_EQ(resolverError("gw.example", c.code, c.errnum).message(), c.text);
}

// A resolver answer built by hand from address texts, entries in the order
// given, each IPv4 or IPv6 by its form.
class AddressList {
 public:
  explicit AddressList(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      addrinfo& entry = entries_.emplace_back();
      if (text.find(':') == std::string::npos) {
        sockaddr_in& address = v4_.emplace_back();
        address.sin_family = AF_INET;
        inet_pton(AF_INET, text.c_str(), &address.sin_addr);
        entry.ai_family = AF_INET;
        entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
        entry.ai_addrlen = sizeof address;
      } else {
        sockaddr_in6& address = v6_.emplace_back();
        address.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text.c_str(), &address.sin6_addr);
        entry.ai_family = AF_INET6;
        entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
        entry.ai_addrlen = sizeof address;
      }
    }
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ai_next = &entries_[i + 1];
  }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  const addrinfo* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  std::deque<sockaddr_in> v4_;  // deques keep the addresses in place as they grow
  std::deque<sockaddr_in6> v6_;
  std::deque<addrinfo> entries_;
};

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
      {"only IPv6", {"2001:db8::1", "::1"}, {}, "lookup h.example: no such host"},
      {"empty answer", {}, {}, "lookup h.example: no such host"},
  };
  for (const auto& c : cases) {
    const AddressList list(c.list);
    const Result<IPv4> result = firstIPv4("h.example", list.head());
    EXPECT_EQ(result.error.message(), c.error) << c.name;
    EXPECT_EQ(result.value, c.address) << c.name;
  }
}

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
      {"2001:db8::9", {}, "lookup 2001:db8::9: no such host"},
  };
  for (const auto& c : cases) {
    const Result<IPv4> result = destAddr(c.text);
    EXPECT_EQ(result.error.message(), c.error) << c.text;
    EXPECT_EQ(bool(result.error), !c.error.empty()) << c.text;
    EXPECT_EQ(result.value, c.address) << c.text;
  }
}

TEST(SourceAddress, TakenFromTheKernelsRoute) {
  const Result<IPv4> loopback = socketAddr({127, 0, 0, 1});
  ASSERT_FALSE(loopback.error) << loopback.error.message();
  EXPECT_EQ(loopback.value, (IPv4{127, 0, 0, 1}));

  // No datagram route leads to the broadcast address without permission.
  const Result<IPv4> broadcast = socketAddr({255, 255, 255, 255});
  EXPECT_EQ(broadcast.error.message(), "You do not appear to be connected to the Internet");
  EXPECT_EQ(broadcast.value, (IPv4{}));
}

}  // namespace
}  // namespace geotrace
