#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tracer/channel.h"
#include "tracer/hop.h"

namespace geotrace {

/// Asks for the location summary of one dotted-quad address.
using GeoLookup = std::function<std::string(const std::string& address)>;

/// Text form of an elapsed time in nanoseconds: "0s", "1.23µs", "1m0.5s", ...
std::string durationString(int64_t nanoseconds);

/// The full line for one hop; looks the address up only for answered hops.
/// The summary is shown TerminalSafe: controls and bytes that are not UTF-8
/// become U+FFFD.
std::string FormatHopLine(const TracerouteHop& hop, const GeoLookup& lookup);

/// Writes one hop's line, with its location, to `fd`.
void printHop(const TracerouteHop& hop, const GeoLookup& lookup, int fd);

/// The report thread's body: one line per hop until the channel closes, then
/// the blank line unless the channel was closed as stopped (a failed trace).
void reportHops(HopChannel& channel, const GeoLookup& lookup, int fd);

}  // namespace geotrace
