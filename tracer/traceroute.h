#pragma once

#include <string>

#include "base/error.h"
#include "tracer/channel.h"
#include "tracer/hop.h"
#include "tracer/options.h"

namespace geotrace {

/// Traces the IPv4 route to `destination` (a host name or an IPv4 address
/// text), one TTL after another, delivering one hop per finished TTL to every
/// channel. Defaults read from `options` are written back into it. On a normal
/// end the channels are closed; after a failure they are left open. The
/// summary is returned on every path.
Result<TracerouteSummary> Traceroute(const std::string& destination, TracerouteOptions& options,
                                     const HopChannels& channels);

}  // namespace geotrace
