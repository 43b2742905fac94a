#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracer/hop.h"

namespace geotrace::testing {

/// Shape of an ICMP message as a raw socket delivers it, outer IPv4 header
/// first. The defaults describe a router's time-exceeded answer to a probe
/// from 192.0.2.2:40000 to 203.0.113.9:33434, 52 bytes in all.
struct IcmpPacket {
  uint8_t outerProtocol = 1;
  size_t outerOptionBytes = 0;  ///< multiple of 4
  uint8_t type = 11;
  uint8_t code = 0;
  uint8_t quotedVersion = 4;
  uint8_t quotedProtocol = 17;
  size_t quotedOptionBytes = 0;  ///< multiple of 4
  IPv4 quotedSource{192, 0, 2, 2};
  IPv4 quotedDestination{203, 0, 113, 9};
  uint16_t quotedSourcePort = 40000;
  uint16_t quotedDestinationPort = 33434;
  size_t bytesAfterQuotedHeader = 4;  ///< routers quote 8 or more; 4 hold the ports
  uint16_t checksumError = 0;         ///< added to the right ICMP checksum: a damaged answer

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    auto ipHeader = [&](uint8_t version, size_t option_bytes, uint8_t protocol, IPv4 source,
                        IPv4 destination) {
      const size_t start = out.size();
      out.resize(start + 20 + option_bytes, 0);
      out[start] = static_cast<uint8_t>((version << 4) | ((20 + option_bytes) / 4));
      out[start + 8] = 64;
      out[start + 9] = protocol;
      for (size_t i = 0; i < 4; ++i) {
        out[start + 12 + i] = source[i];
        out[start + 16 + i] = destination[i];
      }
      for (size_t i = 0; i < option_bytes; ++i) out[start + 20 + i] = 1;  // NOP options
    };
    ipHeader(4, outerOptionBytes, outerProtocol, {198, 51, 100, 1}, quotedSource);
    const size_t icmp = out.size();
    out.insert(out.end(), {type, code, 0, 0, 0, 0, 0, 0});
    const size_t quoted = out.size();
    ipHeader(quotedVersion, quotedOptionBytes, quotedProtocol, quotedSource, quotedDestination);
    const uint8_t udp[8] = {static_cast<uint8_t>(quotedSourcePort >> 8),
                            static_cast<uint8_t>(quotedSourcePort),
                            static_cast<uint8_t>(quotedDestinationPort >> 8),
                            static_cast<uint8_t>(quotedDestinationPort),
                            0,
                            9,
                            0,
                            0};
    for (size_t i = 0; i < bytesAfterQuotedHeader; ++i) out.push_back(i < 8 ? udp[i] : 0);
    // The probe as it left: header, UDP header and its one byte.
    putBigEndian16(out, quoted + 2, static_cast<uint16_t>(20 + quotedOptionBytes + 9));
    putBigEndian16(out, quoted + 10, checksum(out, quoted, quoted + 20 + quotedOptionBytes));
    putBigEndian16(out, 2, static_cast<uint16_t>(out.size()));
    putBigEndian16(out, 10, checksum(out, 0, icmp));
    putBigEndian16(out, icmp + 2,
                   static_cast<uint16_t>(checksum(out, icmp, out.size()) + checksumError));
    return out;
  }

  // RFC 1071, written out here apart from the tracer's own.
  static uint16_t checksum(const std::vector<uint8_t>& bytes, size_t begin, size_t end) {
    uint64_t sum = 0;
    for (size_t i = begin; i < end; ++i) sum += (i - begin) % 2 == 0 ? bytes[i] * 256u : bytes[i];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
  }

  static void putBigEndian16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
  }
};

}  // namespace geotrace::testing
