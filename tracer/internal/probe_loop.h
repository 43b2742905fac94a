#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "tracer/channel.h"
#include "tracer/hop.h"
#include "tracer/internal/probe_network.h"
#include "tracer/options.h"

namespace geotrace {

/// A receive timeout as whole seconds and microseconds.
struct ReceiveTimeout {
  int64_t seconds = 0;
  int64_t microseconds = 0;
  bool operator==(const ReceiveTimeout&) const = default;
};

/// Milliseconds to a receive timeout: t * 1000000 + 999 nanoseconds (wrapping
/// in 64-bit two's complement), split into seconds and microseconds by
/// truncating division, with negative microseconds borrowed from the seconds.
ReceiveTimeout receiveTimeout(int64_t timeout_ms);

/// How long one attempt waits for its answer, in nanoseconds: the receive
/// timeout of `timeout_ms`, and no time at all for a timeout of zero or less.
int64_t attemptWaitNs(int64_t timeout_ms);

/// True when ttl + 1, taken as a mathematical integer, exceeds max_hops.
bool nextTtlExceeds(int64_t ttl, int64_t max_hops);

/// The probe loop over an injected network and clock; Traceroute runs it over
/// the real ones.
Result<TracerouteSummary> traceroute(const std::string& destination, TracerouteOptions& options,
                                     const HopChannels& channels, ProbeNetwork& network,
                                     Clock& clock);

}  // namespace geotrace
