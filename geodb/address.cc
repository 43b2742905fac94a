/*
 * Converts IP addresses between text and network-order bytes. ParseAddress chooses the form by
 * looking for a colon: without one the text must be a strict dotted quad, with one it goes to
 * inet_pton. AddressText turns the bytes back into text through inet_ntop.
 */
#include "geodb/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace geodb {
namespace {

// One part of a dotted quad: 1-3 digits, no leading zero, at most 255.
bool parseQuadPart(std::string_view part, std::uint8_t& out) {
  // At most three digits keeps the value below 1000, so the sum cannot overflow.
  if (part.empty() || part.size() > 3) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

bool parseDottedQuad(std::string_view text, IpAddress& out) {
  out = IpAddress{};
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.');
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails at
    // i = 2, "1.2.3.4.5" at i = 3.
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    std::string_view part = text.substr(0, dot);
    if (!parseQuadPart(part, out.bytes[i])) return false;
    text = i < 3 ? text.substr(dot + 1) : std::string_view{};
  }
  return true;
}

}  // namespace

geotrace::Result<IpAddress> ParseAddress(std::string_view text) {
  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    if (parseDottedQuad(text, address)) return {address, {}};
    return {{}, geotrace::Error("not an IP address")};
  }
  // inet_pton wants a C string; the longest IPv6 text form is 45 characters.
  char buffer[INET6_ADDRSTRLEN];
  // A NUL inside would end the C string early, and whatever follows it would go unchecked.
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
    return {{}, geotrace::Error("not an IP address")};
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  address.v4 = false;
  if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) {
    return {{}, geotrace::Error("not an IP address")};
  }
  return {address, {}};
}

std::string AddressText(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN];
  if (inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), buffer, sizeof buffer) ==
      nullptr) {
    return {};
  }
  return buffer;
}

}  // namespace geodb
