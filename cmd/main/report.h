#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tracer/channel.h"
#include "tracer/hop.h"

namespace geotrace {

/// Asks for the location summary of one dotted-quad address.
using GeoLookup = std::function<std::string(const std::string& address)>;

/// Set by the driver after a failed trace, before it closes the hop channel:
/// the report then ends without the closing blank line.
struct ReportStop {
  std::atomic<bool> requested{false};
};

/// Text form of an elapsed time in nanoseconds: "0s", "1.23µs", "1m0.5s", ...
std::string durationString(int64_t nanoseconds);

/// The full line for one hop; looks the address up only for answered hops.
/// The summary is shown TerminalSafe: controls and bytes that are not UTF-8
/// become U+FFFD.
std::string FormatHopLine(const TracerouteHop& hop, const GeoLookup& lookup);

/// Writes all of `text` to `fd`, in one write unless the kernel takes less.
void WriteWhole(int fd, std::string_view text);

/// Prints one hop's line to standard output, with its location.
void printHop(TracerouteHop hop);
void printHop(TracerouteHop hop, const GeoLookup& lookup, int fd);

/// The report thread's body: one line per hop until the channel closes, then
/// the blank line unless a stop was requested.
void reportHops(HopChannel& channel, const ReportStop& stop);
void reportHops(HopChannel& channel, const ReportStop& stop, const GeoLookup& lookup, int fd);

}  // namespace geotrace
