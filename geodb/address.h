#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace geodb {

struct IpAddress {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};  // v4: first 4 bytes used, network order
  bool operator==(const IpAddress&) const = default;
};

/// Strict text forms only: a dotted quad of four decimal numbers 0-255 without
/// leading zeros, or an IPv6 address (inet_pton rules, no zone). The error text
/// says what is wrong, e.g. "not an IP address".
geotrace::Result<IpAddress> ParseAddress(std::string_view text);

/// The canonical text form: the dotted quad, or RFC 5952 for IPv6.
std::string AddressText(const IpAddress& address);

}  // namespace geodb
