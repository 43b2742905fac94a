#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "tracer/resolver.h"

namespace geotrace {

/// The banner's address text for the destination, found as the trace will
/// find it (destAddr with the same lookup), so the banner never shows an
/// address that the trace cannot use: the empty text for the empty
/// destination, otherwise the dotted quad of the address traced, or the
/// error that will keep the trace from starting.
Result<std::string> ResolveForBanner(const std::string& destination, const ForwardLookup& lookup);

/// "traceroute to DEST (ADDRESS), N hops max, M byte packets\n".
std::string BannerLine(const std::string& destination, const std::string& address, int64_t maxHops,
                       int64_t packetSize);

}  // namespace geotrace
