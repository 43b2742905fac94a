/*
 * Turns hops received from a channel into lines of text and writes them to a descriptor.
 * reportHops pulls hops until the channel closes; each goes through printHop to FormatHopLine,
 * which asks the lookup about answered hops, and the line then goes to WriteWhole. The overloads
 * without a lookup and descriptor use getGeoStr and standard output.
 */
#include "cmd/main/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.h"
#include "cmd/main/geo/lookup.h"

namespace geotrace {
namespace {

constexpr uint64_t kMicrosecond = 1000;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// "." and the remainder in `digits` digits without trailing zeros, or nothing.
std::string Fraction(uint64_t remainder, int digits) {
  // Needed for the erase below: a text of zeros alone would be cut to nothing and leave a bare
  // ".".
  if (remainder == 0) return "";
  std::string text(static_cast<size_t>(digits), '0');
  // Filled from the right, so leading zeros stay: 50 in 3 digits is "050", which ends as ".05".
  // The remainder must be below 10^digits, or its top digits are lost.
  for (int i = digits - 1; i >= 0; --i) {
    text[static_cast<size_t>(i)] = static_cast<char>('0' + remainder % 10);
    remainder /= 10;
  }
  text.erase(text.find_last_not_of('0') + 1);
  return "." + text;
}

}  // namespace

std::string durationString(int64_t nanoseconds) {
  // Magnitude in unsigned arithmetic, so the most negative value stays exact.
  uint64_t u = static_cast<uint64_t>(nanoseconds);
  // Wraps modulo 2^64, so INT64_MIN becomes 2^63, which int64_t cannot hold.
  if (nanoseconds < 0) u = uint64_t{0} - u;
  if (u == 0) return "0s";
  std::string text;
  if (u < kMicrosecond) {
    text = std::to_string(u) + "ns";
  } else if (u < kMillisecond) {
    text = std::to_string(u / kMicrosecond) + Fraction(u % kMicrosecond, 3) + "\xC2\xB5s";
  } else if (u < kSecond) {
    text = std::to_string(u / kMillisecond) + Fraction(u % kMillisecond, 6) + "ms";
  } else {
    // Hours are not reduced to days, and zero minutes are kept after hours: 3600.5 s gives
    // "1h0m0.5s".
    if (u >= kHour) text += std::to_string(u / kHour) + "h";
    if (u >= kMinute) text += std::to_string(u / kMinute % 60) + "m";
    text += std::to_string(u / kSecond % 60) + Fraction(u % kSecond, 9) + "s";
  }
  return nanoseconds < 0 ? "-" + text : text;
}

std::string FormatHopLine(const TracerouteHop& hop, const GeoLookup& lookup) {
  char ttl[32];
  // Pads to three columns, so the colons line up for TTLs up to 999.
  std::snprintf(ttl, sizeof ttl, "%-3lld", static_cast<long long>(hop.TTL));
  if (!hop.Success) return std::string(ttl) + ": *\n";
  const std::string address = hop.AddressString();
  const std::string& shownName = hop.Host.empty() ? address : hop.Host;
  const std::string summary = TerminalSafe(lookup(address));
  return std::string(ttl) + ": " + shownName + " (" + address + ")  " +
         durationString(hop.ElapsedTime) + " " + summary + "\n";
}

void WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // write failures are not reported
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void printHop(TracerouteHop hop, const GeoLookup& lookup, int fd) {
  WriteWhole(fd, FormatHopLine(hop, lookup));
}

void printHop(TracerouteHop hop) { printHop(std::move(hop), getGeoStr, STDOUT_FILENO); }

void reportHops(HopChannel& channel, const ReportStop& stop, const GeoLookup& lookup, int fd) {
  while (std::optional<TracerouteHop> hop = channel.Receive()) {
    printHop(std::move(*hop), lookup, fd);
  }
  // Read only after the channel has closed: the driver sets the flag before closing, so a failed
  // trace is seen here.
  if (!stop.requested.load()) WriteWhole(fd, "\n");
}

void reportHops(HopChannel& channel, const ReportStop& stop) {
  reportHops(channel, stop, getGeoStr, STDOUT_FILENO);
}

}  // namespace geotrace
