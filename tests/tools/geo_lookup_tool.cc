// Looks up each address given, in turn, through one process-wide client and
// prints one line per lookup: the text getGeoStr returned. With --time each
// line is preceded by the lookup's duration in microseconds and a tab. With
// --hold-seconds the process waits that long after the last lookup, its
// connection still open, so that tests can look at the socket. An argument
// NAME=VALUE among the addresses sets that environment variable before the
// lookups that follow it (to show what the client reads only once).
//
//   geo_lookup_tool [--time] [--stall-seconds N] [--hold-seconds N] [NAME=VALUE] ADDRESS...

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/main/geo/lookup.h"

int main(int argc, char** argv) {
  bool timed = false;
  long stallSeconds = 0;
  long holdSeconds = 0;
  int first = 1;
  for (; first < argc; ++first) {
    std::string_view arg = argv[first];
    if (arg == "--time") {
      timed = true;
    } else if (arg == "--stall-seconds" && first + 1 < argc) {
      stallSeconds = std::strtol(argv[++first], nullptr, 10);
    } else if (arg == "--hold-seconds" && first + 1 < argc) {
      holdSeconds = std::strtol(argv[++first], nullptr, 10);
    } else {
      break;
    }
  }
  if (first == argc) {
    std::fprintf(
        stderr,
        "usage: %s [--time] [--stall-seconds N] [--hold-seconds N] [NAME=VALUE] ADDRESS...\n",
        argv[0]);
    return 2;
  }
  geotrace::InitGeoClient();
  if (stallSeconds > 0) geotrace::SetGeoStallTimeoutForTesting(stallSeconds);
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
  return 0;
}
