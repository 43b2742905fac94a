#include "cmd/main/banner.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tracer/internal/linux_network.h"

namespace geotrace {
namespace {

std::string ZoneName(uint32_t scopeId) {
  if (scopeId == 0) return "";
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(scopeId, name) != nullptr) return name;
  return std::to_string(scopeId);
}

}  // namespace

HostAddress HostAddress::V4(std::array<uint8_t, 4> quad) {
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
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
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
    const size_t offset = address.family == HostAddress::Family::kIPv4 ? 0 : 12;
    return std::to_string(address.bytes[offset]) + "." + std::to_string(address.bytes[offset + 1]) +
           "." + std::to_string(address.bytes[offset + 2]) + "." +
           std::to_string(address.bytes[offset + 3]);
  }
  std::string text = IPv6String(address.bytes);
  if (!address.zone.empty()) text += "%" + address.zone;
  return text;
}

HostAddress ChooseAddress(const std::string& destination,
                          const std::vector<HostAddress>& addresses) {
  const bool wantIPv6 = destination.find(':') != std::string::npos;
  for (const HostAddress& address : addresses) {
    if (address.IsIPv4() != wantIPv6) return address;
  }
  return addresses.front();
}

Result<HostAddress> ResolveForBanner(const std::string& destination) {
  Result<HostAddress> result;
  if (destination.empty()) return result;

  std::array<uint8_t, 4> quad{};
  if (inet_pton(AF_INET, destination.c_str(), quad.data()) == 1) {
    result.value = HostAddress::V4(quad);
    return result;
  }
  const size_t percent = destination.find('%');
  const std::string literal = destination.substr(0, percent);
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, literal.c_str(), bytes.data()) == 1 &&
      (percent == std::string::npos || percent + 1 < destination.size())) {
    result.value =
        HostAddress::V6(bytes, percent == std::string::npos ? "" : destination.substr(percent + 1));
    return result;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
  addrinfo* list = nullptr;
  if (int code = getaddrinfo(destination.c_str(), nullptr, &hints, &list); code != 0) {
    result.error = resolverError(destination, code, errno);
    return result;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  std::vector<HostAddress> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::memcpy(quad.data(), &in->sin_addr, 4);
      addresses.push_back(HostAddress::V4(quad));
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      addresses.push_back(HostAddress::V6(bytes, ZoneName(in6->sin6_scope_id)));
    }
  }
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
