// Looks up each address given, in turn, through one process-wide client and
// prints one line per lookup: the text getGeoStr returned. The client is
// built from the program's settings (the environment as the tool starts),
// with any bound changed by the options. With --time each line is preceded
// by the lookup's duration in microseconds and a tab. With --hold-seconds
// the process waits that long after the last lookup, its connection still
// open, so that tests can look at the socket. With --library the client
// loads that file in place of libcurl; with --service-cert it trusts that
// certificate file in place of the one the build names. An argument
// NAME=VALUE among the addresses sets that environment variable before the
// lookups that follow it (to show that the client reads it only once, at
// set-up).
//
//   geo_lookup_tool [--time] [--hold-seconds N] [--stall-ms N] [--deadline-ms N]
//                   [--max-received-bytes N] [--library PATH] [--service-cert PATH]
//                   [NAME=VALUE] ADDRESS...

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/main/geo/lookup.h"
#include "cmd/main/geo/settings.h"

namespace {

constexpr const char* kUsage =
    "usage: %s [--time] [--hold-seconds N] [--stall-ms N] [--deadline-ms N]\n"
    "          [--max-received-bytes N] [--library PATH] [--service-cert PATH]\n"
    "          [NAME=VALUE] ADDRESS...\n";

}  // namespace

int main(int argc, char** argv) {
  geotrace::GeoSettings settings = geotrace::GeoSettingsFromEnvironment();
  geotrace::GeoLimits& limits = settings.limits;
  bool timed = false;
  long holdSeconds = 0;
  int first = 1;
  for (; first < argc; ++first) {
    std::string_view arg = argv[first];
    bool hasValue = first + 1 < argc;
    if (arg == "--time") {
      timed = true;
    } else if (arg == "--hold-seconds" && hasValue) {
      holdSeconds = std::strtol(argv[++first], nullptr, 10);
    } else if (arg == "--stall-ms" && hasValue) {
      limits.stall = std::chrono::milliseconds(std::strtol(argv[++first], nullptr, 10));
    } else if (arg == "--deadline-ms" && hasValue) {
      limits.lookupDeadline = std::chrono::milliseconds(std::strtol(argv[++first], nullptr, 10));
    } else if (arg == "--max-received-bytes" && hasValue) {
      limits.maxReceivedBytes = std::strtoul(argv[++first], nullptr, 10);
    } else if (arg == "--library" && hasValue) {
      settings.curlLibrary = argv[++first];
    } else if (arg == "--service-cert" && hasValue) {
      settings.serviceCertificate = argv[++first];
    } else {
      break;
    }
  }
  if (first == argc) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  geotrace::InitGeoClient(settings);
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (auto equals = arg.find('='); equals != std::string_view::npos) {
      std::string name(arg.substr(0, equals));
      setenv(name.c_str(), argv[i] + equals + 1, 1);
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    std::string text = geotrace::getGeoStr(argv[i]);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::string line = timed ? std::to_string(micros.count()) + "\t" : std::string();
    line += text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
  geotrace::AwaitGeoClient();
  return 0;
}
