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

/// The Internet checksum (RFC 1071) of `bytes`: the ones' complement of
/// their ones' complement sum in 16-bit big-endian words, an odd last byte
/// padded with zero.
uint16_t internetChecksum(std::span<const uint8_t> bytes);

/// True when the ICMP message behind the outer IPv4 header of `bytes` (the
/// whole datagram, as a raw socket delivers it) carries its right checksum.
/// The kernel checks only the outer IP header of what it hands a raw socket.
bool icmpChecksumIsValid(std::span<const uint8_t> bytes);

/// True only for a time-exceeded or destination-unreachable message with an
/// intact checksum whose quoted datagram is the UDP probe `probe`. `bytes`
/// must be the whole datagram, or the checksum cannot hold.
bool isAnswerToProbe(std::span<const uint8_t> bytes, const ProbeIdentity& probe);

}  // namespace geotrace
