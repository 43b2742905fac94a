#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace geotrace {

/// An IPv4 address, four bytes in network order.
using IPv4 = std::array<uint8_t, 4>;

/// Dotted-quad text of an address: "192.0.2.1".
std::string DottedQuad(const IPv4& address);

/// The outcome of one TTL.
struct TracerouteHop {
  bool Success = false;
  IPv4 Address{};
  std::string Host;         ///< first reverse-lookup name, or empty
  int64_t N = 0;            ///< bytes received
  int64_t ElapsedTime = 0;  ///< nanoseconds, monotonic clock
  int64_t TTL = 0;

  std::string AddressString() const { return DottedQuad(Address); }

  bool operator==(const TracerouteHop&) const = default;
};

/// What a trace returns: the destination as the tracer resolved it and the
/// answered hops in order of delivery.
struct TracerouteSummary {
  IPv4 Destination{};
  std::vector<TracerouteHop> Hops;
};

}  // namespace geotrace
