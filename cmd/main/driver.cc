#include "cmd/main/driver.h"

#include <unistd.h>

#include <csignal>
#include <thread>
#include <type_traits>

#include "cmd/main/banner.h"
#include "cmd/main/flags.h"
#include "cmd/main/geo/lookup.h"
#include "cmd/main/output.h"
#include "tracer/resolver.h"
#include "tracer/traceroute.h"

namespace geotrace {
namespace {

constexpr int kExitFailure = 1;

// Joins on every path, so the process never ends while a line is in hand.
class JoiningThread {
 public:
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, JoiningThread>>>
  explicit JoiningThread(F&& body) : thread_(std::forward<F>(body)) {}
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

int RunGeotrace(const std::string& programName, const std::vector<std::string>& args,
                const DriverEnvironment& environment) {
  const CommandLine commandLine = ParseCommandLine(programName, args);
  if (!commandLine.run) {
    WriteWhole(environment.errFd, commandLine.errorText);
    return commandLine.exitStatus;
  }
  TracerouteOptions options = BuildOptions(commandLine.flags);
  const std::string& destination = commandLine.destination;

  const Result<HostAddress> resolved = ResolveForBanner(destination, environment.forwardLookup);
  if (resolved.error) {
    WriteWhole(environment.outFd, "Error: " + resolved.error.message());
    return kExitFailure;
  }
  WriteWhole(environment.outFd,
             BannerLine(destination, resolved.value, options.MaxHops(), options.PacketSize()));

  HopChannel channel;
  Result<TracerouteSummary> traced;
  {
    JoiningThread report([&] { reportHops(channel, environment.lookup, environment.outFd); });
    // Only now: creating a thread waits for the loader's lock, which the
    // lookup's set-up holds while it loads libcurl (some 10 ms), and the
    // tracer's first probe would wait with it. The report takes no hop, and
    // so makes no lookup, before the trace has begun.
    if (environment.initLookup) environment.initLookup();
    traced = environment.trace(destination, options, HopChannels{&channel});
    // A failed trace leaves the channel open; the report ends without the blank line.
    if (traced.error) channel.CloseStopped();
    report.Join();
  }
  if (traced.error) {
    WriteWhole(environment.outFd, "Error: " + traced.error.message());
    return kExitFailure;
  }
  return 0;
}

int GeotraceMain(int argc, char** argv) {
  // Before anything opens a descriptor: a socket that took a closed fd 1
  // would receive the report's lines.
  if (const Error error = OpenClosedStandardDescriptors()) {
    WriteWhole(STDOUT_FILENO, "Error: " + error.message());
    return kExitFailure;
  }
  // With no argv[0] at all there is no invocation path to show.
  const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "geotrace";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // A closed pipe must end the process even when the parent left SIGPIPE
  // ignored (exec keeps an ignored disposition).
  std::signal(SIGPIPE, SIG_DFL);

  // The lookup's settings, the environment read here once.
  const GeoSettings geoSettings = GeoSettingsFromEnvironment();
  DriverEnvironment environment;
  environment.forwardLookup = systemForwardLookup;
  environment.initLookup = [&geoSettings] { InitGeoClient(geoSettings); };
  environment.trace = Traceroute;
  environment.lookup = getGeoStr;
  const int status = RunGeotrace(programName, args, environment);
  // The lookup client's set-up runs in the background and may outlast a
  // trace that made no lookup.
  AwaitGeoClient();
  return status;
}

}  // namespace geotrace
