// Runs one trace through the tracer's public interface and prints what it
// delivers, one JSON object per line, for the network tests:
//
//   trace_tool [--first N] [--max N] [--retries N] [--timeout-ms N] DEST
//
//   {"success":true,"address":"198.51.100.2","host":"r1.lab.test.","n":52,
//    "elapsed_ns":2100000,"ttl":1,"at_ns":2300000}          one per hop
//   {"result":"ok","destination":"198.51.100.14","hops":4,"wall_ns":...,
//    "peak_fds":5}                                           last line
//
// `at_ns` is when the hop was taken from the channel, counted from just before
// the trace started; `result` is "ok" or the error's text; `peak_fds` is the
// most descriptors seen open in /proc/self/fd, sampled as each hop arrives.
// Exits 0 whether or not the trace failed; 2 on a bad command line.

#include <dirent.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "tests/tools/json_text.h"
#include "tracer/channel.h"
#include "tracer/hop.h"
#include "tracer/options.h"
#include "tracer/traceroute.h"

namespace {

using geotrace::jsonString;

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

bool parseInt(const char* text, int64_t& value) {
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  value = parsed;
  return true;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: trace_tool [--first N] [--max N] [--retries N] [--timeout-ms N] DEST\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  geotrace::TracerouteOptions options;
  const char* destination = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--first" || arg == "--max" || arg == "--retries" || arg == "--timeout-ms") {
      int64_t value = 0;
      if (i + 1 >= argc || !parseInt(argv[i + 1], value)) usage();
      ++i;
      if (arg == "--first") options.SetFirstHop(value);
      if (arg == "--max") options.SetMaxHops(value);
      if (arg == "--retries") options.SetRetries(value);
      if (arg == "--timeout-ms") options.SetTimeoutMs(value);
    } else if (destination == nullptr && (arg.empty() || arg[0] != '-')) {
      destination = argv[i];
    } else {
      usage();
    }
  }
  if (destination == nullptr) usage();

  geotrace::HopChannel channel;
  int peak_fds = openDescriptors();
  const int64_t start = monotonicNs();
  std::thread receiver([&] {
    while (auto hop = channel.Receive()) {
      int64_t at = monotonicNs() - start;
      int open_now = openDescriptors();
      if (open_now > peak_fds) peak_fds = open_now;
      std::printf(
          "{\"success\":%s,\"address\":%s,\"host\":%s,\"n\":%lld,\"elapsed_ns\":%lld,\"ttl\":%lld,"
          "\"at_ns\":%lld}\n",
          hop->Success ? "true" : "false", jsonString(hop->AddressString()).c_str(),
          jsonString(hop->Host).c_str(), static_cast<long long>(hop->N),
          static_cast<long long>(hop->ElapsedTime), static_cast<long long>(hop->TTL),
          static_cast<long long>(at));
      std::fflush(stdout);
    }
  });

  auto result = geotrace::Traceroute(destination, options, {&channel});
  const int64_t wall = monotonicNs() - start;
  // After a failure the tracer leaves the channel open; nothing more will be sent.
  channel.Close();
  receiver.join();
  int open_after = openDescriptors();
  if (open_after > peak_fds) peak_fds = open_after;

  std::string outcome = result.error ? result.error.message() : "ok";
  std::printf(
      "{\"result\":%s,\"destination\":%s,\"hops\":%zu,\"wall_ns\":%lld,\"peak_fds\":%d,\"open_fds_"
      "after\":%d}\n",
      jsonString(outcome).c_str(),
      jsonString(geotrace::DottedQuad(result.value.Destination)).c_str(), result.value.Hops.size(),
      static_cast<long long>(wall), peak_fds, open_after);
  return 0;
}
