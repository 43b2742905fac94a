/*
 * Builds the opening line of the output from the destination text and one address for it.
 * ResolveForBanner tries the text as a literal and asks the lookup when it is none; the answers
 * become HostAddress values, from which ChooseAddress picks one. BannerLine has AddressText format
 * that address, in dotted form for IPv4 and IPv4-mapped ones, through IPv6String for the rest. No
 * state is shared: a failure travels in the Result, whose error must be checked before the value
 * is used.
 */
#include "cmd/main/banner.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <variant>

#include "tracer/hop.h"

namespace geotrace {
namespace {

// Index 0 means no zone. An index that has no interface name falls back to its decimal form, so 7
// gives "7".
std::string ZoneName(uint32_t scopeId) {
  if (scopeId == 0) return "";
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(scopeId, name) != nullptr) return name;
  return std::to_string(scopeId);
}

HostAddress FromResolved(const ResolvedAddress& resolved) {
  if (const IPv4* v4 = std::get_if<IPv4>(&resolved)) return HostAddress::V4(*v4);
  const IPv6& v6 = std::get<IPv6>(resolved);
  return HostAddress::V6(v6.bytes, ZoneName(v6.scopeId));
}

}  // namespace

HostAddress HostAddress::V4(const IPv4& quad) {
  HostAddress address;
  address.family = Family::kIPv4;
  std::memcpy(address.bytes.data(), quad.data(), quad.size());
  return address;
}

HostAddress HostAddress::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  HostAddress address;
  address.family = Family::kIPv6;
  address.bytes = bytes;
  address.zone = std::move(zone);
  return address;
}

bool HostAddress::IsIPv4() const {
  if (family == Family::kIPv4) return true;
  if (family != Family::kIPv6) return false;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::string IPv6String(const std::array<uint8_t, 16>& bytes) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int bestStart = -1, bestLength = 1;  // a lone zero group is not shortened
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: groups 1,0,0,2,0,0,3,4 become
    // 1::2:0:0:3:4.
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own ++i steps over the last group of the run.
      i += bestLength - 1;
      continue;
    }
    // After "::" the text already ends in a colon, and a second separator would make it three.
    if (!text.empty() && text.back() != ':') text += ':';
    char group[8];
    std::snprintf(group, sizeof group, "%x", static_cast<unsigned>(groups[i]));
    text += group;
  }
  return text;
}

std::string AddressText(const HostAddress& address) {
  if (address.family == HostAddress::Family::kNone) return "";
  if (address.IsIPv4()) {
    // A mapped address carries its IPv4 part in the last four of the 16 bytes, after the 12-byte
    // prefix.
    const size_t offset = address.family == HostAddress::Family::kIPv4 ? 0 : 12;
    IPv4 quad;
    std::memcpy(quad.data(), address.bytes.data() + offset, quad.size());
    return DottedQuad(quad);
  }
  std::string text = IPv6String(address.bytes);
  if (!address.zone.empty()) text += "%" + address.zone;
  return text;
}

HostAddress ChooseAddress(const std::string& destination,
                          const std::vector<HostAddress>& addresses) {
  const bool wantIPv6 = destination.find(':') != std::string::npos;
  for (const HostAddress& address : addresses) {
    // True when the family fits the wish: IPv4 without a colon in the destination, anything else
    // with one.
    if (address.IsIPv4() != wantIPv6) return address;
  }
  return addresses.front();
}

Result<HostAddress> ResolveForBanner(const std::string& destination, const ForwardLookup& lookup) {
  Result<HostAddress> result;
  if (destination.empty()) return result;

  IPv4 quad{};
  if (inet_pton(AF_INET, destination.c_str(), quad.data()) == 1) {
    result.value = HostAddress::V4(quad);
    return result;
  }
  // The zone of a literal is shown as typed, name or number.
  const size_t percent = destination.find('%');
  const std::string literal = destination.substr(0, percent);
  std::array<uint8_t, 16> bytes{};
  // An empty zone, as in "fe80::1%", is not accepted as a literal, and the text goes to the lookup
  // unchanged.
  if (inet_pton(AF_INET6, literal.c_str(), bytes.data()) == 1 &&
      (percent == std::string::npos || percent + 1 < destination.size())) {
    result.value =
        HostAddress::V6(bytes, percent == std::string::npos ? "" : destination.substr(percent + 1));
    return result;
  }
  const ForwardAnswer answer = lookup(destination);
  if (answer.code != 0) {
    result.error = resolverError(destination, answer.code, answer.errnum);
    return result;
  }
  std::vector<HostAddress> addresses;
  for (const ResolvedAddress& resolved : answer.addresses)
    addresses.push_back(FromResolved(resolved));
  // A lookup can succeed and still bring no address. That becomes a name error here, because
  // ChooseAddress calls front(), which needs at least one element.
  if (addresses.empty()) {
    result.error = resolverError(destination, EAI_NONAME, 0);
    return result;
  }
  result.value = ChooseAddress(destination, addresses);
  return result;
}

std::string BannerLine(const std::string& destination, const HostAddress& address, int64_t maxHops,
                       int64_t packetSize) {
  return "traceroute to " + destination + " (" + AddressText(address) + "), " +
         std::to_string(maxHops) + " hops max, " + std::to_string(packetSize) + " byte packets\n";
}

}  // namespace geotrace
