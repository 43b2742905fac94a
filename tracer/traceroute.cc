/*
 * Runs a trace with the real clock and Linux network, both local to the call and passed by
 * reference to the probe loop.
 */
#include "tracer/traceroute.h"

#include "tracer/internal/linux_network.h"
#include "tracer/internal/probe_loop.h"

namespace geotrace {

Result<TracerouteSummary> Traceroute(const std::string& destination, TracerouteOptions& options,
                                     const HopChannels& channels) {
  MonotonicClock clock;
  LinuxProbeNetwork network(clock);
  return traceroute(destination, options, channels, network, clock);
}

}  // namespace geotrace
