#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tracer/resolver.h"

namespace geotrace {

/// One address of either family, as the banner shows it.
struct HostAddress {
  enum class Family { kNone, kIPv4, kIPv6 };
  Family family = Family::kNone;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::string zone;                 // IPv6 only; empty when none

  static HostAddress V4(const IPv4& quad);
  static HostAddress V6(const std::array<uint8_t, 16>& bytes, std::string zone = "");

  /// IPv4, or IPv6 holding an IPv4 address in the ::ffff:a.b.c.d form.
  bool IsIPv4() const;
};

/// IPv6 text in the recommended form: lower-case groups without leading
/// zeros, the first longest run of two or more zero groups as "::".
std::string IPv6String(const std::array<uint8_t, 16>& bytes);

/// The banner's text of an address: empty, dotted quad, or IPv6 with "%zone".
std::string AddressText(const HostAddress& address);

/// Picks the banner's address: for a destination with a colon the first
/// address that is not IPv4, otherwise the first IPv4 one; failing that the
/// first address. Expects a non-empty list.
HostAddress ChooseAddress(const std::string& destination,
                          const std::vector<HostAddress>& addresses);

/// Resolves the destination for the banner: the empty text to the empty
/// address, literals without a lookup, names through `lookup`, whose
/// failure is the error. The banner's address need not be one the trace can
/// use: the trace resolves the text again and fails by itself on a
/// destination without an IPv4 address.
Result<HostAddress> ResolveForBanner(const std::string& destination, const ForwardLookup& lookup);

/// "traceroute to DEST (ADDRESS), N hops max, M byte packets\n".
std::string BannerLine(const std::string& destination, const HostAddress& address, int64_t maxHops,
                       int64_t packetSize);

}  // namespace geotrace
