#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tracer/hop.h"

namespace geotrace {

inline constexpr uint8_t kIcmpDestinationUnreachable = 3;
inline constexpr uint8_t kIcmpTimeExceeded = 11;
inline constexpr uint8_t kIpProtocolIcmp = 1;
inline constexpr uint8_t kIpProtocolUdp = 17;

/// An ICMP error message as a raw ICMP socket delivers it (outer IPv4 header
/// first), reduced to what ties it to the datagram it quotes.
struct QuotedDatagram {
  uint8_t type = 0;
  uint8_t code = 0;
  uint8_t protocol = 0;  ///< protocol of the quoted datagram
  IPv4 source{};
  IPv4 destination{};
  uint16_t sourcePort = 0;       ///< first two bytes after the quoted header
  uint16_t destinationPort = 0;  ///< next two bytes
};

/// Parses a time-exceeded or destination-unreachable message. Every header
/// length is taken from the packet itself (outer and quoted IHL) and checked
/// against `bytes` before anything behind it is read. Returns nothing for any
/// other ICMP type, for anything that is not IPv4 carrying ICMP, and for a
/// packet too short to hold the quoted header and four bytes past it.
std::optional<QuotedDatagram> parseQuotedDatagram(std::span<const uint8_t> bytes);

/// What identifies one probe on the wire.
struct ProbeIdentity {
  IPv4 destination{};
  uint16_t destinationPort = 0;
  uint16_t sourcePort = 0;
};

/// True only for a time-exceeded or destination-unreachable message whose
/// quoted datagram is the UDP probe `probe`.
bool isAnswerToProbe(std::span<const uint8_t> bytes, const ProbeIdentity& probe);

}  // namespace geotrace
