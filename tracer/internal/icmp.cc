/*
 * Picks out, among raw ICMP datagrams, the error message that a given UDP probe caused.
 * isAnswerToProbe parses the message down to the quoted ports, compares these and the destination
 * with the probe, and sums the checksum last. No state is kept, and header lengths are checked
 * against the span before the fields behind them are read.
 */
#include "tracer/internal/icmp.h"

namespace geotrace {
namespace {

constexpr size_t kMinIpHeader = 20;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kPortBytes = 4;

uint16_t readBigEndian16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

IPv4 readAddress(std::span<const uint8_t> bytes, size_t at) {
  return {bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
}

// Length of the IPv4 header starting at `at`, or 0 when there is none that
// fits inside `bytes`.
size_t ipv4HeaderLength(std::span<const uint8_t> bytes, size_t at) {
  // The first comparison keeps the unsigned subtraction from wrapping when `at` lies past the end.
  if (bytes.size() < at || bytes.size() - at < kMinIpHeader) return 0;
  if ((bytes[at] >> 4) != 4) return 0;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, while 0x44 gives 16 and is
  // refused.
  const size_t length = static_cast<size_t>(bytes[at] & 0x0f) * 4;
  if (length < kMinIpHeader || bytes.size() - at < length) return 0;
  return length;
}

}  // namespace

std::optional<QuotedDatagram> parseQuotedDatagram(std::span<const uint8_t> bytes) {
  const size_t outer_length = ipv4HeaderLength(bytes, 0);
  if (outer_length == 0) return std::nullopt;
  if (bytes[9] != kIpProtocolIcmp) return std::nullopt;
  if (bytes.size() - outer_length < kIcmpHeader) return std::nullopt;

  QuotedDatagram quoted;
  quoted.type = bytes[outer_length];
  quoted.code = bytes[outer_length + 1];
  if (quoted.type != kIcmpTimeExceeded && quoted.type != kIcmpDestinationUnreachable) {
    return std::nullopt;
  }

  // With two 20-byte headers, inner is 28 and ports is 48, so the shortest accepted message has 52
  // bytes.
  const size_t inner = outer_length + kIcmpHeader;
  const size_t inner_length = ipv4HeaderLength(bytes, inner);
  if (inner_length == 0) return std::nullopt;
  const size_t ports = inner + inner_length;
  if (bytes.size() - ports < kPortBytes) return std::nullopt;

  quoted.protocol = bytes[inner + 9];
  quoted.source = readAddress(bytes, inner + 12);
  quoted.destination = readAddress(bytes, inner + 16);
  quoted.sourcePort = readBigEndian16(bytes, ports);
  quoted.destinationPort = readBigEndian16(bytes, ports + 2);
  return quoted;
}

uint16_t internetChecksum(std::span<const uint8_t> bytes) {
  // Carries collect in the upper half and are folded back in at the end: 0x1fffe becomes 0xffff.
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += readBigEndian16(bytes, i);
  if (bytes.size() % 2 != 0) sum += static_cast<uint32_t>(bytes.back()) << 8;
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool icmpChecksumIsValid(std::span<const uint8_t> bytes) {
  const size_t outer_length = ipv4HeaderLength(bytes, 0);
  if (outer_length == 0 || bytes.size() - outer_length < kIcmpHeader) return false;
  // Summed with its checksum field in place, an intact message gives 0.
  return internetChecksum(bytes.subspan(outer_length)) == 0;
}

bool isAnswerToProbe(std::span<const uint8_t> bytes, const ProbeIdentity& probe) {
  const auto quoted = parseQuotedDatagram(bytes);
  return quoted && quoted->protocol == kIpProtocolUdp && quoted->destination == probe.destination &&
         quoted->destinationPort == probe.destinationPort &&
         quoted->sourcePort == probe.sourcePort && icmpChecksumIsValid(bytes);
}

}  // namespace geotrace
