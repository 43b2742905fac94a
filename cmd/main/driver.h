#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/main/report.h"
#include "tracer/channel.h"
#include "tracer/hop.h"
#include "tracer/options.h"
#include "tracer/resolver.h"

namespace geotrace {

using TraceFunction = std::function<Result<TracerouteSummary>(
    const std::string&, TracerouteOptions&, const HopChannels&)>;

/// What the run talks to; the program uses the system's resolver, the real
/// tracer, the geolocation lookup and fds 1 and 2, tests put fakes and pipes
/// in their place.
struct DriverEnvironment {
  ForwardLookup forwardLookup;       // the banner's name query
  std::function<void()> initLookup;  // once, before the report thread starts
  TraceFunction trace;
  GeoLookup lookup;
  int outFd = 1;
  int errFd = 2;
};

/// The whole run: parse, resolve, banner, report thread, trace, error line.
/// Returns the exit status: 0 normal end or help, 1 failed trace or
/// unresolvable destination, 2 command-line complaint.
int RunGeotrace(const std::string& programName, const std::vector<std::string>& args,
                const DriverEnvironment& environment);

/// The program's entry with the real tracer and lookup.
int GeotraceMain(int argc, char** argv);

}  // namespace geotrace
