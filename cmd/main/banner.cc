#include "cmd/main/banner.h"

namespace geotrace {

Result<std::string> ResolveForBanner(const std::string& destination, const ForwardLookup& lookup) {
  // The empty destination shows "()"; the trace then fails with its own error.
  if (destination.empty()) return {};
  const Result<IPv4> address = destAddr(destination, lookup);
  if (address.error) return {{}, address.error};
  return {DottedQuad(address.value), {}};
}

std::string BannerLine(const std::string& destination, const std::string& address, int64_t maxHops,
                       int64_t packetSize) {
  return "traceroute to " + destination + " (" + address + "), " + std::to_string(maxHops) +
         " hops max, " + std::to_string(packetSize) + " byte packets\n";
}

}  // namespace geotrace
