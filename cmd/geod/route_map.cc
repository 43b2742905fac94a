/*
 * Turns the text of a trace into GeoJSON for a map. RouteGeoJson drives it: ParseTrace splits the
 * text into hops sorted by TTL and lines it can't read, the lookup callback places the answered
 * hops, and those with coordinates go as a dense list to BlameImpossibleHops and pathLines. Two
 * index lists tie that dense list to the trace's hops, so neither may be reordered once lookups
 * begin. The JSON is appended to one string, so the helpers and their caller must agree on who
 * writes each comma and closing brace. Text that doesn't parse ends as nullopt, false or an
 * unrecognized line.
 */
#include "cmd/geod/route_map.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "geodb/address.h"
#include "geodb/database.h"

namespace geod {
namespace {

// Applied to the sum of two round trips: 5 ms and 12 ms allow 1700 km between the hops.
constexpr double kKmPerRttMs = 100;
constexpr double kEarthRadiusKm = 6371.0088;
constexpr double kPi = 3.14159265358979323846;
constexpr std::string_view kImpossibleReason = "location impossible for its round trip";

// Compares ASCII directly: no locale matters, and a negative char is simply no digit, where
// std::isdigit would be undefined.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Longitude first, while PlacedHop has latitude first. Both are plain doubles, so a brace list in
// the wrong order still compiles.
struct Position {
  double longitude;
  double latitude;
};

// The path through the located hops, each leg the shorter way round. A leg
// that crosses the antimeridian is cut there into two lines, one ending at
// one edge and the next starting at the other, as RFC 7946 (3.1.9) asks:
// drawn as one line, it would run the long way across the whole map.
std::vector<std::vector<Position>> pathLines(const std::vector<PlacedHop>& placed) {
  // Starts with one empty line so that lines.back() is valid for the first hop.
  std::vector<std::vector<Position>> lines(1);
  for (std::size_t k = 0; k < placed.size(); ++k) {
    Position to{placed[k].longitude, placed[k].latitude};
    if (k > 0) {
      // The previous hop, since every pass ends by pushing its own point. A copy, because the
      // push_back calls below may move the storage.
      const Position from = lines.back().back();
      double step = to.longitude - from.longitude;
      if (std::abs(step) > 180) {
        double edge = step < 0 ? 180 : -180;  // eastward crosses +180
        // From longitude 170, latitude 10 to longitude -170, latitude 20: the step is -340, the
        // edge 180, the target unwrapped 190 and the share 10/20. The first line ends at (180,
        // 15), the next starts at (-180, 15).
        double unwrapped = to.longitude + (step < 0 ? 360 : -360);
        double share = (edge - from.longitude) / (unwrapped - from.longitude);
        double latitude = from.latitude + share * (to.latitude - from.latitude);
        lines.back().push_back({edge, latitude});
        lines.push_back({{-edge, latitude}});
      }
    }
    lines.back().push_back(to);
  }
  return lines;
}

// "N" then blanks then ": ": the TTL as geotrace pads it (%-3lld).
bool ttlPrefix(std::string_view line, std::int64_t& ttl, std::string_view& rest) {
  std::size_t at = 0;
  if (at < line.size() && line[at] == '-') ++at;
  std::size_t digitsStart = at;
  while (at < line.size() && isDigit(line[at])) ++at;
  // Eighteen digits always fit in an int64, so the conversion below can't overflow.
  if (at == digitsStart || at - digitsStart > 18) return false;
  auto [end, error] = std::from_chars(line.data(), line.data() + at, ttl);
  if (error != std::errc() || end != line.data() + at) return false;
  while (at < line.size() && line[at] == ' ') ++at;
  // For "3  : *" the scan stops at the colon and rest becomes "*". A line that ends early gives a
  // shorter substring and fails here.
  if (line.substr(at, 2) != ": ") return false;
  rest = line.substr(at + 2);
  return true;
}

bool isBanner(std::string_view line) {
  return line.starts_with("traceroute to ") && line.find(" hops max, ") != std::string_view::npos &&
         line.ends_with(" byte packets");
}

// NAME (ADDRESS)  RTT[ SUMMARY]: the first " (" whose parentheses hold an
// IPv4 address followed by two blanks and a duration.
bool answeredHop(std::string_view rest, TraceHop& hop) {
  for (std::size_t open = rest.find(" ("); open != std::string_view::npos;
       open = rest.find(" (", open + 1)) {
    std::size_t close = rest.find(')', open + 2);
    // With no closing parenthesis from here on, no later candidate can have one either.
    if (close == std::string_view::npos) return false;
    std::string_view address = rest.substr(open + 2, close - open - 2);
    if (open == 0 || rest.substr(close + 1, 2) != "  ") continue;
    geotrace::Result<geodb::IpAddress> parsed = geodb::ParseAddress(address);
    if (parsed.error || !parsed.value.v4) continue;
    std::string_view after = rest.substr(close + 3);
    // The duration ends at the next blank, or at the line's end when no summary follows.
    std::string_view duration = after.substr(0, after.find(' '));
    std::optional<double> ms = ParseDurationMs(duration);
    if (!ms) continue;
    // The hop is written only once every check has passed, so a rejected candidate leaves nothing
    // behind.
    hop.name.assign(rest.substr(0, open));
    hop.address.assign(address);
    hop.rttMs = *ms;
    return true;
  }
  return false;
}

// DIGITS, or with `fraction` also DIGITS.DIGITS: nothing else.
std::optional<double> decimal(std::string_view text, bool fraction) {
  std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view part = point == std::string_view::npos ? "" : text.substr(point + 1);
  // Refuses "", ".5" and "5.", and any point at all where no fraction is allowed.
  if (whole.empty() || (point != std::string_view::npos && (!fraction || part.empty()))) {
    return std::nullopt;
  }
  // from_chars alone would also take "-1", "inf" or "nan". A second point, as in "1.2.3", lands in
  // the fraction and fails here too.
  for (std::string_view digits : {whole, part}) {
    if (!std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  }
  double value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One JSON number: finite, in its shortest form.
void appendNumber(std::string& out, double value) {
  // JSON has no NaN or infinity, so either is written as 0.
  if (!std::isfinite(value)) value = 0;
  // The shortest form of a double takes at most 24 characters, so the conversion can't run out of
  // room.
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  out.append(text, written.ptr);
}

// A GeoJSON position: [longitude, latitude].
void appendPosition(std::string& out, const Position& position) {
  out += '[';
  appendNumber(out, position.longitude);
  out += ',';
  appendNumber(out, position.latitude);
  out += ']';
}

// The key goes in unescaped, so it must hold no quote, backslash or control character.
void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Leaves a trailing comma, so the caller must always write another member after it.
void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  geodb::AppendJsonString(out, value, true);
  out += ',';
}

// For display only: blame is decided on the unrounded values, so 1700.01 and 1700.04 both print as
// 1700 though the second exceeds the first.
double roundedToTenth(double value) { return std::round(value * 10) / 10; }

}  // namespace

// The units ns, µs and ms also end in "s", so they must be tried before the plain seconds form.
std::optional<double> ParseDurationMs(std::string_view text) {
  if (text == "0s") return 0.0;
  if (text.ends_with("ns")) {
    std::optional<double> ns = decimal(text.substr(0, text.size() - 2), false);
    return ns ? std::optional<double>(*ns / 1e6) : std::nullopt;
  }
  // The micro sign is two bytes in UTF-8, hence three bytes to cut. "612.481µs" gives 0.612481.
  if (text.ends_with("\xC2\xB5s")) {
    std::optional<double> us = decimal(text.substr(0, text.size() - 3), true);
    return us ? std::optional<double>(*us / 1e3) : std::nullopt;
  }
  if (text.ends_with("ms")) return decimal(text.substr(0, text.size() - 2), true);
  if (!text.ends_with('s')) return std::nullopt;
  text.remove_suffix(1);
  // [Hh][Mm]S[.F]s: whole hours and minutes before the seconds.
  double ms = 0;
  // Hours must come first: each unit found cuts the text up to and including its letter. "1h0m0.5"
  // gives 3600000, then 0, and leaves "0.5" for 500 more, 3600500 ms in all. In "1m2h3" the text
  // before the h is "1m2", which is no number, so it is refused.
  for (auto [unit, factor] : {std::pair{'h', 3'600'000.0}, std::pair{'m', 60'000.0}}) {
    std::size_t at = text.find(unit);
    if (at == std::string_view::npos) continue;
    std::optional<double> whole = decimal(text.substr(0, at), false);
    if (!whole) return std::nullopt;
    ms += *whole * factor;
    text.remove_prefix(at + 1);
  }
  std::optional<double> seconds = decimal(text, true);
  if (!seconds) return std::nullopt;
  return ms + *seconds * 1000;
}

Trace ParseTrace(std::string_view text) {
  Trace trace;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its line end. Without this case npos + 1 would wrap to 0 and the loop
    // would read the same text forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (isBanner(line) || line.starts_with("Error: ")) continue;
    TraceHop hop;
    std::string_view rest;
    // ttlPrefix must run first, since it sets rest. A line that fails either step drops this hop,
    // including any TTL already stored in it.
    if (ttlPrefix(line, hop.ttl, rest) && (rest == "*" || answeredHop(rest, hop))) {
      hop.silent = rest == "*";
      hop.line.assign(line);
      trace.hops.push_back(std::move(hop));
    } else {
      trace.unrecognizedLines.emplace_back(line);
    }
  }
  std::stable_sort(trace.hops.begin(), trace.hops.end(),
                   [](const TraceHop& a, const TraceHop& b) { return a.ttl < b.ttl; });
  return trace;
}

double GreatCircleKm(double latitude1, double longitude1, double latitude2, double longitude2) {
  auto radians = [](double degrees) { return degrees * kPi / 180; };
  double phi1 = radians(latitude1), phi2 = radians(latitude2);
  // The longitude difference needs no wrapping, as its squared half-angle sine repeats every 360
  // degrees: -340 counts the same as 20.
  double dPhi = phi2 - phi1, dLambda = radians(longitude2 - longitude1);
  double a = std::sin(dPhi / 2) * std::sin(dPhi / 2) +
             std::cos(phi1) * std::cos(phi2) * std::sin(dLambda / 2) * std::sin(dLambda / 2);
  // Rounding can lift the root just above 1 for opposite points. asin would then give NaN, which
  // compares as not above any bound, and the pair would pass as possible.
  return 2 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(a)));
}

// With three hops of 1 ms each, every bound is 200 km. If A and B are 50 km apart and C is 5000 km
// from both, C counts 2 pairs against 1 each, so C is blamed and the next round finds nothing.
// Memory grows with the square of the hops and time up to the cube.
std::vector<std::optional<Impossible>> BlameImpossibleHops(const std::vector<PlacedHop>& hops) {
  const std::size_t n = hops.size();
  // excess[i][j] > 0: the pair is farther apart than its bound.
  std::vector<double> distance(n * n), bound(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      double d =
          GreatCircleKm(hops[i].latitude, hops[i].longitude, hops[j].latitude, hops[j].longitude);
      double b = kKmPerRttMs * (hops[i].rttMs + hops[j].rttMs);
      distance[i * n + j] = distance[j * n + i] = d;
      bound[i * n + j] = bound[j * n + i] = b;
    }
  }
  // A pair exactly at its bound still counts as possible.
  auto impossible = [&](std::size_t i, std::size_t j) {
    return i != j && distance[i * n + j] > bound[i * n + j];
  };
  std::vector<std::optional<Impossible>> blamed(n);
  std::vector<bool> left(n, true);
  while (true) {
    // The value n means no hop was chosen, which ends the loop below.
    std::size_t worst = n, worstCount = 0;
    double worstExcess = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!left[i]) continue;
      std::size_t count = 0;
      double excess = 0;
      for (std::size_t j = 0; j < n; ++j) {
        if (left[j] && impossible(i, j)) {
          ++count;
          excess += distance[i * n + j] - bound[i * n + j];
        }
      }
      // A lone impossible pair ties on count and excess, and the strict comparison then keeps the
      // earlier hop.
      if (count > worstCount || (count == worstCount && count > 0 && excess > worstExcess)) {
        worst = i;
        worstCount = count;
        worstExcess = excess;
      }
    }
    if (worst == n) break;
    // Its worst pair among the hops still in play.
    Impossible why;
    // Every impossible pair exceeds its bound by more than 0, so the first one found replaces -1
    // and why is always filled.
    double most = -1;
    for (std::size_t j = 0; j < n; ++j) {
      if (left[j] && impossible(worst, j) &&
          distance[worst * n + j] - bound[worst * n + j] > most) {
        most = distance[worst * n + j] - bound[worst * n + j];
        why = {j, bound[worst * n + j], distance[worst * n + j]};
      }
    }
    // The other hop named here was not yet blamed, but a later round may still blame it.
    blamed[worst] = why;
    // Takes the hop's pairs out of later counts. Each round removes one hop, so the loop ends.
    left[worst] = false;
  }
  return blamed;
}

std::string RouteGeoJson(std::string_view text, const RouteData& data) {
  Trace trace = ParseTrace(text);
  struct Looked {
    geodb::Answer answer;
    std::optional<std::size_t> placed;  // index into `placed`
  };
  std::vector<Looked> looked(trace.hops.size());
  std::vector<PlacedHop> placed;
  // The way back from Looked::placed. If hops 0 and 2 are located and 1 is silent,
  // looked[2].placed is 1 and placedHop[1] is 2.
  std::vector<std::size_t> placedHop;  // index into trace.hops
  for (std::size_t i = 0; i < trace.hops.size(); ++i) {
    const TraceHop& hop = trace.hops[i];
    // Without a lookup function, answered hops are still written, with a null geometry and the
    // location fields of a default answer.
    if (hop.silent || data.lookup == nullptr) continue;
    geotrace::Result<geodb::IpAddress> address = geodb::ParseAddress(hop.address);
    if (address.error) continue;
    looked[i].answer = data.lookup(data.context, address.value);
    const std::optional<geodb::Coordinates>& at = looked[i].answer.location.coordinates;
    // An answer without coordinates keeps its other location fields for the output but takes no
    // part in the check or the path.
    if (looked[i].answer.outcome == geodb::Outcome::kFound && at) {
      looked[i].placed = placed.size();
      placed.push_back({at->latitude, at->longitude, hop.rttMs});
      placedHop.push_back(i);
    }
  }
  std::vector<std::optional<Impossible>> blamed = BlameImpossibleHops(placed);

  std::string out;
  out.reserve(512 * (trace.hops.size() + 1));
  out += R"({"type":"FeatureCollection","features":[)";
  bool first = true;
  // Puts the comma before every feature but the first, so hops and the path can follow each other
  // without knowing which is last.
  auto beginFeature = [&] {
    if (!first) out += ',';
    first = false;
    out += R"({"type":"Feature",)";
  };
  for (std::size_t i = 0; i < trace.hops.size(); ++i) {
    const TraceHop& hop = trace.hops[i];
    beginFeature();
    if (hop.silent) {
      out += R"("geometry":null,"properties":{"ttl":)";
      out += std::to_string(hop.ttl);
      out += R"(,"silent":true,"line":)";
      geodb::AppendJsonString(out, hop.line, true);
      out += "}}";
      continue;
    }
    const Looked& l = looked[i];
    const geodb::Location& location = l.answer.location;
    if (l.placed) {
      out += R"("geometry":{"type":"Point","coordinates":)";
      appendPosition(out, {location.coordinates->longitude, location.coordinates->latitude});
      out += "},";
    } else {
      out += R"("geometry":null,)";
    }
    out += R"("properties":{"ttl":)";
    out += std::to_string(hop.ttl);
    out += ',';
    appendText(out, "name", hop.name);
    appendText(out, "address", hop.address);
    appendKey(out, "rtt_ms");
    appendNumber(out, hop.rttMs);
    out += ',';
    appendText(out, "country", location.country);
    appendText(out, "city", location.city);
    appendText(out, "isp", location.isp);
    appendText(out, "asNumber", location.asNumber);
    appendText(out, "line", hop.line);
    out += l.placed ? R"("located":true,)" : R"("located":false,)";
    out += R"("silent":false,)";
    // blamed runs parallel to placed, not to trace.hops, so it is indexed by the placed index.
    const std::optional<Impossible>* why = l.placed ? &blamed[*l.placed] : nullptr;
    if (why != nullptr && *why) {
      out += R"("impossible":true,)";
      appendText(out, "impossible_reason", kImpossibleReason);
      appendKey(out, "bound_km");
      appendNumber(out, roundedToTenth((*why)->boundKm));
      out += ',';
      appendKey(out, "distance_km");
      appendNumber(out, roundedToTenth((*why)->distanceKm));
      out += ',';
      appendKey(out, "conflicts_with");
      // Goes from the placed index to the trace's hop and its TTL. This is the last member, so it
      // has no trailing comma.
      out += std::to_string(trace.hops[placedHop[(*why)->other]].ttl);
    } else {
      out += R"("impossible":false)";
    }
    out += "}}";
  }
  // A GeoJSON line needs at least two positions. Blamed hops stay in the path.
  if (placed.size() >= 2) {
    std::vector<std::vector<Position>> lines = pathLines(placed);
    auto appendLine = [&out](const std::vector<Position>& line) {
      out += '[';
      for (std::size_t k = 0; k < line.size(); ++k) {
        if (k > 0) out += ',';
        appendPosition(out, line[k]);
      }
      out += ']';
    };
    beginFeature();
    if (lines.size() == 1) {
      out += R"("geometry":{"type":"LineString","coordinates":)";
      appendLine(lines.front());
    } else {
      out += R"("geometry":{"type":"MultiLineString","coordinates":[)";
      for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k > 0) out += ',';
        appendLine(lines[k]);
      }
      out += ']';
    }
    // The first brace closes the geometry opened in either branch above.
    out += R"(},"properties":{"path":true}})";
  }
  out += R"(],"unrecognized_lines":[)";
  for (std::size_t k = 0; k < trace.unrecognizedLines.size(); ++k) {
    if (k > 0) out += ',';
    geodb::AppendJsonString(out, trace.unrecognizedLines[k], true);
  }
  out += "]}";
  return out;
}

}  // namespace geod
