#pragma once

// A trace as geotrace prints it, read back line by line, its hops placed by
// the service's own data and checked against their round trips: light in
// fibre covers at most about 100 km per millisecond of round trip, so two
// hops with round trips r_i and r_j (ms) from one source are at most
// 100 * (r_i + r_j) km apart. Queueing only makes round trips longer, so a
// pair placed farther apart is wrong, never a right location accused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/geod/router.h"

namespace geod {

/// One TTL's line of geotrace's output.
struct TraceHop {
  std::int64_t ttl = 0;
  bool silent = false;  // "N  : *"
  std::string name;     // the reverse name, or the address where it has none
  std::string address;  // the dotted quad between the parentheses
  double rttMs = 0;
  std::string line;  // the whole line as it came, without its line end
};

/// What a trace's text holds: its hops in TTL order (lines of one TTL in the
/// order they came) and the lines that are none of geotrace's. The banner,
/// blank lines and an `Error: ...` line are geotrace's and none of either.
struct Trace {
  std::vector<TraceHop> hops;
  std::vector<std::string> unrecognizedLines;
};

/// Reads geotrace's output (lines ending in LF or CRLF):
///
///     traceroute to example.com (203.0.113.80), 31 hops max, 52 byte packets
///     1  : router.lan. (192.0.2.1)  612.481µs Germany, Berlin, Home Network  as64496
///     3  : *
///
/// A round trip is the client's duration text: 0s, 999ns, 612.481µs,
/// 1.450349ms, 1.2s, 1m2.5s, 1h0m0.5s.
Trace ParseTrace(std::string_view text);

/// A duration as geotrace prints it, in milliseconds; nullopt for any other
/// text.
std::optional<double> ParseDurationMs(std::string_view text);

/// Great-circle distance in km on a sphere of the Earth's mean radius
/// (6371.0088 km), by the haversine formula.
double GreatCircleKm(double latitude1, double longitude1, double latitude2, double longitude2);

/// A located hop as the check sees it.
struct PlacedHop {
  double latitude = 0, longitude = 0;
  double rttMs = 0;
};

/// Why a hop was blamed: the pair of it that most exceeds its bound.
struct Impossible {
  std::size_t other = 0;  // index into the hops given
  double boundKm = 0;
  double distanceKm = 0;
};

/// The fewest hops that, left out, make every remaining pair possible,
/// found greedily: the hop in the most impossible pairs first (ties: the
/// larger sum by which its pairs exceed their bounds, then the earlier hop),
/// until no impossible pair is left. One entry per hop given: nullopt for a
/// hop not blamed.
std::vector<std::optional<Impossible>> BlameImpossibleHops(const std::vector<PlacedHop>& hops);

/// Located hops of geotrace's output, checked against their round trips, as
/// an RFC 7946 FeatureCollection in TTL order: per answered hop a Feature
/// (a Point at [longitude, latitude] where the service's own data places its
/// address, else geometry null) with properties ttl, name, address, rtt_ms,
/// country, city, isp, asNumber (the service's lookup of the address; the
/// trace's own location text is not trusted), line, located, silent (false),
/// impossible, and when impossible also impossible_reason, bound_km,
/// distance_km and conflicts_with (the other hop's ttl); per silent TTL a
/// Feature with geometry null and properties ttl, silent (true) and line;
/// a LineString Feature of the located hops (property path: true) where two
/// or more are located; and the foreign member "unrecognized_lines". Only
/// addresses written in the trace are looked up. Every string is escaped so
/// that no byte of the JSON is markup (<, > and & as \u escapes).
std::string RouteGeoJson(std::string_view trace, const RouteData& data);

}  // namespace geod
