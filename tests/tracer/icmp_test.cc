/*
 * Checks which packets count as an answer to a probe, at three levels: the parser that reads the
 * quoted datagram, the match against a probe's identity, and the checksum over the ICMP message.
 * Packets come from IcmpPacket, whose defaults already describe a good answer to kProbe, so a test
 * changes just the part it is about. Truncated and malformed packets are put to the parser
 * directly, because a wrong checksum would otherwise be enough to refuse them.
 */
#include "tracer/internal/icmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tracer/icmp_packets.h"

namespace geotrace {
namespace {

using testing::IcmpPacket;

// Destination, destination port and source port, in that order. They must agree with the defaults
// of IcmpPacket, or the cases that expect a match fail.
const ProbeIdentity kProbe{{203, 0, 113, 9}, 33434, 40000};

// The span does not check its bounds, so length must not exceed bytes.size().
bool answers(const std::vector<uint8_t>& bytes, size_t length) {
  return isAnswerToProbe(std::span<const uint8_t>(bytes.data(), length), kProbe);
}

TEST(IcmpParse, ReadsRouterAnswerOfStatedHeaderLengths) {
  IcmpPacket packet;
  packet.type = 3;
  packet.code = 3;
  // The two option lengths differ, so a parser that used one header's length for the other would
  // read the wrong bytes.
  packet.outerOptionBytes = 8;
  packet.quotedOptionBytes = 12;
  packet.bytesAfterQuotedHeader = 8;
  const std::vector<uint8_t> bytes = packet.bytes();
  // Outer header 20 + 8, ICMP header 8, quoted header 20 + 12 and UDP header 8 make 76 bytes.
  ASSERT_EQ(bytes.size(), 28u + 8 + 32 + 8);
  const auto quoted = parseQuotedDatagram(bytes);
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->type, 3);
  EXPECT_EQ(quoted->code, 3);
  EXPECT_EQ(quoted->protocol, 17);
  EXPECT_EQ(quoted->source, (IPv4{192, 0, 2, 2}));
  EXPECT_EQ(quoted->destination, (IPv4{203, 0, 113, 9}));
  EXPECT_EQ(quoted->sourcePort, 40000);
  EXPECT_EQ(quoted->destinationPort, 33434);
}

TEST(IcmpParse, AnswerMatchingTable) {
  struct Case {
    std::string name;
    IcmpPacket packet;
    bool answer;
  };
  // Starts from the accepted default packet, so a row that expects refusal is refused for the one
  // thing it changes.
  auto with = [](auto change) {
    IcmpPacket packet;
    change(packet);
    return packet;
  };
  // The checksum is computed after the change, so it is right in each row that leaves
  // checksumError at 0; those refusals come from the type, protocol, version, address or port. The
  // 40 option bytes are the most a header can carry: its length field stops at 15 words, 60 bytes.
  const Case cases[] = {
      {"time exceeded, no options", IcmpPacket{}, true},
      {"port unreachable from the destination", with([](IcmpPacket& p) { p.type = 3, p.code = 3; }),
       true},
      {"host unreachable", with([](IcmpPacket& p) { p.type = 3, p.code = 1; }), true},
      {"outer IP options", with([](IcmpPacket& p) { p.outerOptionBytes = 40; }), true},
      {"quoted IP options", with([](IcmpPacket& p) { p.quotedOptionBytes = 4; }), true},
      {"both carry options",
       with([](IcmpPacket& p) { p.outerOptionBytes = 4, p.quotedOptionBytes = 40; }), true},
      {"whole quoted UDP header", with([](IcmpPacket& p) { p.bytesAfterQuotedHeader = 8; }), true},
      {"echo reply", with([](IcmpPacket& p) { p.type = 0; }), false},
      {"echo request", with([](IcmpPacket& p) { p.type = 8; }), false},
      {"redirect", with([](IcmpPacket& p) { p.type = 5; }), false},
      {"parameter problem", with([](IcmpPacket& p) { p.type = 12; }), false},
      {"outer protocol is not ICMP", with([](IcmpPacket& p) { p.outerProtocol = 17; }), false},
      {"quoted TCP", with([](IcmpPacket& p) { p.quotedProtocol = 6; }), false},
      {"quoted ICMP", with([](IcmpPacket& p) { p.quotedProtocol = 1; }), false},
      {"quoted IPv6 version", with([](IcmpPacket& p) { p.quotedVersion = 6; }), false},
      {"other destination port", with([](IcmpPacket& p) { p.quotedDestinationPort = 33435; }),
       false},
      {"other source port", with([](IcmpPacket& p) { p.quotedSourcePort = 40001; }), false},
      {"ports swapped",
       with([](IcmpPacket& p) { std::swap(p.quotedSourcePort, p.quotedDestinationPort); }), false},
      {"other destination (203.0.113.10)", with([](IcmpPacket& p) { p.quotedDestination[3] = 10; }),
       false},
      {"odd length with the whole quote", with([](IcmpPacket& p) { p.bytesAfterQuotedHeader = 9; }),
       true},
      {"checksum off by one", with([](IcmpPacket& p) { p.checksumError = 1; }), false},
      {"checksum off by 0x8000", with([](IcmpPacket& p) { p.checksumError = 0x8000; }), false},
      {"bad checksum on an unreachable",
       with([](IcmpPacket& p) { p.type = 3, p.code = 3, p.checksumError = 7; }), false},
      {"bad checksum, odd length",
       with([](IcmpPacket& p) { p.bytesAfterQuotedHeader = 9, p.checksumError = 1; }), false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = c.packet.bytes();
    EXPECT_EQ(answers(bytes, bytes.size()), c.answer) << c.name;
  }
}

// Every cut short of the full packet must be refused, whatever the header
// lengths; reading past the end would show under the address sanitizer.
TEST(IcmpParse, RefusesPacketsCutShortAtEveryLength) {
  // Outer option bytes, then quoted ones. The full packets run from 52 bytes with no options to
  // 132 with 40 in both headers.
  const size_t option_layouts[][2] = {{0, 0}, {4, 0}, {0, 8}, {40, 40}};
  for (const auto& layout : option_layouts) {
    IcmpPacket packet;
    packet.outerOptionBytes = layout[0];
    packet.quotedOptionBytes = layout[1];
    const std::vector<uint8_t> full = packet.bytes();
    // The uncut packet must pass first, or the refusals below would prove nothing about the cut.
    ASSERT_TRUE(answers(full, full.size()));
    // The default quote ends with the four port bytes, so even a cut of one byte takes half of the
    // destination port.
    for (size_t length = 0; length < full.size(); ++length) {
      // A copy of exactly `length` bytes so any overread leaves the buffer.
      const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(length));
      // Refused by the parser itself, not only by the checksum that a cut breaks.
      EXPECT_FALSE(parseQuotedDatagram(cut).has_value())
          << "options " << layout[0] << "/" << layout[1] << ", length " << length;
      EXPECT_FALSE(answers(cut, cut.size()))
          << "options " << layout[0] << "/" << layout[1] << ", length " << length;
    }
  }
}

// A forged or damaged answer that quotes the probe exactly: any change to
// the ICMP message, also in the bytes that the matching does not read,
// makes its checksum wrong.
TEST(IcmpChecksum, AnyDamagedByteOfTheMessageIsRefused) {
  IcmpPacket packet;
  packet.bytesAfterQuotedHeader = 8;
  const std::vector<uint8_t> intact = packet.bytes();
  ASSERT_TRUE(answers(intact, intact.size()));
  ASSERT_TRUE(icmpChecksumIsValid(intact));
  // The default packet has no outer options, so the ICMP message begins right after 20 bytes.
  constexpr size_t kIcmpStart = 20;
  for (size_t at = kIcmpStart; at < intact.size(); ++at) {
    // One flipped bit changes a 16-bit word by a power of two, which is never a multiple of
    // 0xffff, so the ones' complement sum must change. The walk includes the checksum field
    // itself.
    for (uint8_t flip : {0x01, 0x80}) {
      std::vector<uint8_t> damaged = intact;
      damaged[at] ^= flip;
      EXPECT_FALSE(icmpChecksumIsValid(damaged)) << "byte " << at << " ^ " << int{flip};
      EXPECT_FALSE(answers(damaged, damaged.size())) << "byte " << at << " ^ " << int{flip};
    }
  }
  // The outer header is the kernel's to check; it is not part of the sum.
  std::vector<uint8_t> other_ttl = intact;
  // Byte 8 is the TTL, which IcmpPacket sets to 64.
  other_ttl[8] = 1;
  EXPECT_TRUE(icmpChecksumIsValid(other_ttl));
}

TEST(IcmpChecksum, InternetChecksumOfKnownBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t checksum;
  };
  // In the second row the words add up to 0x2ddf0; folding the carry gives 0xddf0 + 2 = 0xddf2,
  // and its complement is 0x220d. No bytes at all sum to 0, hence 0xffff.
  const Case cases[] = {
      {{}, 0xffff},
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},  // RFC 1071's example sum 0xddf2
      {{0xff, 0xff}, 0x0000},
      {{0x12}, 0xedff},                    // an odd byte counts as the high half of a word
      {{0x80, 0x00, 0x80, 0x00}, 0xfffe},  // the carry wraps around
      {{0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0xf4ff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internetChecksum(c.bytes), c.checksum) << ::testing::PrintToString(c.bytes);
  }
}

TEST(IcmpParse, RefusesHeaderLengthsThePacketCannotHold) {
  struct Case {
    std::string name;
    size_t offset;  // byte holding version and IHL
    uint8_t value;
  };
  // The high half of the byte is the version, the low half the header length in 4-byte words. In
  // the 52-byte packet the quoted header starts at 28, after 20 + 8. There 0x4f claims 60 bytes,
  // far past the end, while 0x46 claims 24, which ends exactly at 52 and leaves nothing for the
  // ports.
  const Case cases[] = {
      {"outer IHL below 5", 0, 0x44},        {"outer IHL past the end", 0, 0x4f},
      {"outer version 6", 0, 0x65},          {"quoted IHL below 5", 28, 0x41},
      {"quoted IHL past the end", 28, 0x4f}, {"quoted IHL leaves no room for the ports", 28, 0x46},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = IcmpPacket{}.bytes();
    bytes[c.offset] = c.value;
    // Asks the parser and not answers(), since overwriting a quoted byte also breaks the checksum
    // and would hide which check refused it.
    EXPECT_FALSE(parseQuotedDatagram(bytes).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace geotrace
