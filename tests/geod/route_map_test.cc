// geotrace's output read back, each hop placed by a fake of the service's
// data and checked against its round trip, and the GeoJSON made of it.
#include "cmd/geod/route_map.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace geod {
namespace {

using nlohmann::json;

// The demo's trace as README shows it.
const std::string kBanner =
    "traceroute to www.example.test (198.51.100.22), 31 hops max, 52 byte packets\n";
// Built from kBanner, which has to stay above it: strings at this level are initialized in the
// order they are written. TTL 4 is silent, so the trace has six TTLs but five addresses. Its
// countries and providers differ from what FakeData answers, so a test can tell which source a
// property came from.
const std::string kDemoTrace =
    kBanner +
    "1  : gw.home.test. (198.51.100.2)  1.450349ms Germany, Berlin, Home Network  as64496\n"
    "2  : bras1.access-isp.test. (198.51.100.6)  12.030496ms Germany, Berlin, Access ISP GmbH  "
    "as64497\n"
    "3  : core2.access-isp.test. (198.51.100.10)  15.447299ms Germany, Frankfurt am Main, Access "
    "ISP GmbH  as64497\n"
    "4  : *\n"
    "5  : edge7.transit.test. (198.51.100.18)  45.602156ms United Kingdom, London, Transit "
    "Backbone Ltd  as64500\n"
    "6  : www.example.test. (198.51.100.22)  48.58911ms United Kingdom, London, Example Hosting "
    "Ltd  as64510\n"
    "\n";

struct Place {
  std::string city;
  // In degrees, latitude first. GeoJSON puts longitude first, so the tests swap the two when they
  // compare coordinates.
  double latitude, longitude;
};
const Place kBerlin{"Berlin", 52.52, 13.405};
const Place kFrankfurt{"Frankfurt am Main", 50.1109, 8.6821};
const Place kLondon{"London", 51.5074, -0.1278};
const Place kSydney{"Sydney", -33.8688, 151.2093};

// The service's data, faked: addresses to places; any other address is
// found without coordinates. Records what it was asked.
struct FakeData {
  std::map<std::string, Place> places;
  // Mutable because the lookup gets its context as a const pointer. Entries pile up over the
  // object's life, so a test that compares them needs an object that has served a single call.
  mutable std::vector<std::string> asked;

  // The lambda captures nothing, so it converts to a plain function pointer, and the object
  // travels as the context instead. The FakeData must therefore outlive the RouteData made from it
  // and stay where it is.
  RouteData AsRouteData() const {
    return {[](const void* context, const geodb::IpAddress& address) {
              const auto& self = *static_cast<const FakeData*>(context);
              std::string text = geodb::AddressText(address);
              // Recorded before the search, so addresses without a place are listed too.
              self.asked.push_back(text);
              geodb::Answer answer;
              // Even an unknown address counts as found. What makes a hop unlocated in these tests
              // is the lack of coordinates, not a failed lookup.
              answer.outcome = geodb::Outcome::kFound;
              // Texts that occur in no trace here: when one turns up in the GeoJSON, it came from
              // the lookup.
              answer.location.country = "Service's country";
              answer.location.isp = "Service's isp";
              answer.location.asNumber = "64499";
              auto found = self.places.find(text);
              if (found != self.places.end()) {
                answer.location.city = found->second.city;
                answer.location.coordinates =
                    geodb::Coordinates{found->second.latitude, found->second.longitude};
              }
              return answer;
            },
            this, nullptr};
  }
};

// Returns a fresh object each time, with an empty record of questions. Hop 4 is silent and has no
// address, so it has no entry.
FakeData demoData() {
  return {{{"198.51.100.2", kBerlin},
           {"198.51.100.6", kBerlin},
           {"198.51.100.10", kFrankfurt},
           {"198.51.100.18", kLondon},
           {"198.51.100.22", kLondon}},
          {}};
}

TEST(ParseDuration, GeotracesDurationsAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<double> ms;
  };
  // Units add up from large to small: "1m2.5s" is 60000 + 2500 = 62500 ms. Minutes need seconds
  // after them, so "5m" is refused, and a fraction belongs to the last unit, which rules out
  // "1.5m2s". Microseconds are written with the two-byte UTF-8 micro sign, not with a "u". A
  // decimal point needs digits on both sides, and a trailing blank spoils the whole text.
  const Case cases[] = {
      {"0s", 0.0},
      {"999ns", 999e-6},
      {"612.481\xC2\xB5s", 0.612481},
      {"1\xC2\xB5s", 0.001},
      {"1.450349ms", 1.450349},
      {"48.58911ms", 48.58911},
      {"500ms", 500.0},
      {"1s", 1000.0},
      {"1.2s", 1200.0},
      {"1m2.5s", 62500.0},
      {"1h0m0.5s", 3600500.0},
      {"", std::nullopt},
      {"ms", std::nullopt},
      {"1.5ns", std::nullopt},  // nanoseconds are whole
      {"1.ms", std::nullopt},
      {".5ms", std::nullopt},
      {"-1ms", std::nullopt},
      {"1e3ms", std::nullopt},
      {"12us", std::nullopt},
      {"1.5m2s", std::nullopt},
      {"5m", std::nullopt},
      {"1,5ms", std::nullopt},
      {"1ms ", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<double> ms = ParseDurationMs(c.text);
    EXPECT_EQ(ms.has_value(), c.ms.has_value()) << c.text;
    // The line above has already reported a mismatch, so this just keeps an empty optional from
    // being read.
    if (ms && c.ms) {
      EXPECT_DOUBLE_EQ(*ms, *c.ms) << c.text;
    }
  }
}

TEST(ParseTrace, HopsInTtlOrderAndLinesThatAreNotGeotraces) {
  const std::string text = kBanner +
                           "3  : *\r\n"
                           "1  : odd (name). (192.0.2.1)  1ms Germany, Berlin, X  as1\n"
                           "10 : 192.0.2.10 (192.0.2.10)  1.5ms \n"
                           "2  : <img src=x onerror=alert(1)> (192.0.2.2)  2.25ms <b>bold</b>\n"
                           "== installing missing packages\n"
                           "   \t\n"
                           "4  : host (2001:db8::1)  1ms X\n"  // geotrace traces IPv4 alone
                           "5  : host (192.0.2.5) 1ms X\n"     // one blank where it prints two
                           "6  : host (192.0.2.6)  fast X\n"
                           "Error: no route to host\n"
                           "100: *";
  Trace trace = ParseTrace(text);
  // The expected values of one hop. A silent one has empty texts and a round trip of 0, so silent
  // is the field to test, not the time.
  struct Hop {
    std::int64_t ttl;
    bool silent;
    std::string name, address;
    double rttMs;
  };
  // Sorted by number: sorted as text, 10 and 100 would come before 2.
  const std::vector<Hop> expected = {
      {1, false, "odd (name).", "192.0.2.1", 1},
      {2, false, "<img src=x onerror=alert(1)>", "192.0.2.2", 2.25},
      {3, true, "", "", 0},
      {10, false, "192.0.2.10", "192.0.2.10", 1.5},
      {100, true, "", "", 0},
  };
  // The loop indexes both lists, so their sizes must agree first.
  ASSERT_EQ(trace.hops.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TraceHop& hop = trace.hops[i];
    EXPECT_EQ(hop.ttl, expected[i].ttl) << i;
    EXPECT_EQ(hop.silent, expected[i].silent) << i;
    EXPECT_EQ(hop.name, expected[i].name) << i;
    EXPECT_EQ(hop.address, expected[i].address) << i;
    EXPECT_DOUBLE_EQ(hop.rttMs, expected[i].rttMs) << i;
  }
  // Index 2 is TTL 3 after sorting, although it is the first hop in the text.
  EXPECT_EQ(trace.hops[2].line, "3  : *") << "without its CRLF";
  EXPECT_EQ(trace.hops[1].line,
            "2  : <img src=x onerror=alert(1)> (192.0.2.2)  2.25ms <b>bold</b>");
  // These keep the order of the text. The banner, the line of blanks and the "Error:" line appear
  // neither here nor among the hops, so they are dropped without a trace.
  EXPECT_EQ(
      trace.unrecognizedLines,
      (std::vector<std::string>{"== installing missing packages", "4  : host (2001:db8::1)  1ms X",
                                "5  : host (192.0.2.5) 1ms X", "6  : host (192.0.2.6)  fast X"}));
}

TEST(GreatCircle, KnownDistances) {
  // The narrow tolerance pins the Earth's radius as well as the formula: 1 km more radius would
  // add about 2.7 km to the distance from London to Sydney.
  EXPECT_NEAR(
      GreatCircleKm(kBerlin.latitude, kBerlin.longitude, kLondon.latitude, kLondon.longitude),
      931.57, 0.01);
  EXPECT_NEAR(
      GreatCircleKm(kLondon.latitude, kLondon.longitude, kSydney.latitude, kSydney.longitude),
      16993.96, 0.01);
  // Opposite points on the equator, where rounding can push a formula's argument just past its
  // valid range. The result is pi times the radius, here 6371 km.
  EXPECT_NEAR(GreatCircleKm(0, 0, 0, 180), 20015.1, 0.1);  // half the circumference
  // Compared exactly: two hops in one place must be 0 km apart, with no remainder from rounding.
  EXPECT_EQ(GreatCircleKm(10, 20, 10, 20), 0);
}

TEST(BlameImpossibleHops, TheFewestHopsThatLeaveEveryPairPossible) {
  // Points on the equator, 1 degree = 111.2 km; round trips in ms.
  auto at = [](double longitude, double rttMs) { return PlacedHop{0, longitude, rttMs}; };
  struct Case {
    const char* what;
    std::vector<PlacedHop> hops;
    std::vector<bool> blamed;
  };
  // The triangle in numbers: 0 to 12 degrees is 1334 km against 1100, 0 to -12 is 1334 against
  // 1200, and 12 to -12 is 2669 against 300. The excesses add up to about 2603 km for the second
  // hop, 2503 for the third and 368 for the first. The second goes, and of the pair left, still
  // 134 km over, the earlier hop goes as well.
  const Case cases[] = {
      {"no hops", {}, {}},
      {"all possible", {at(0, 1), at(5, 10), at(15, 20)}, {false, false, false}},
      // 1111.9 km against a bound of 1000: one pair; the tie goes to the
      // larger excess, which both have, then to the earlier hop.
      {"one impossible pair", {at(0, 5), at(10, 5)}, {true, false}},
      // The third is impossible with both others, which agree with each other.
      {"one hop against the rest", {at(0, 1), at(1, 2), at(90, 3)}, {false, false, true}},
      // Two far hops each impossible with the near ones: both go.
      {"two outliers",
       {at(0, 2), at(1, 2), at(2, 2), at(60, 1.5), at(-60, 1.5)},
       {false, false, false, true, true}},
      // Every pair impossible, each hop in two: the hop whose pairs exceed
      // their bounds most goes first (the second), then of the last pair
      // the earlier hop.
      {"a triangle", {at(0, 10), at(12, 1), at(-12, 2)}, {true, true, false}},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<Impossible>> blamed = BlameImpossibleHops(c.hops);
    // The result has one entry per hop in the same order, empty where the hop is not blamed, so an
    // index means the same hop in both lists.
    ASSERT_EQ(blamed.size(), c.blamed.size()) << c.what;
    for (std::size_t i = 0; i < blamed.size(); ++i) {
      EXPECT_EQ(blamed[i].has_value(), c.blamed[i]) << c.what << ": hop " << i;
      if (blamed[i]) {
        EXPECT_GT(blamed[i]->distanceKm, blamed[i]->boundKm) << c.what;
        // other is an index into the hops passed in, not a TTL.
        const PlacedHop& other = c.hops[blamed[i]->other];
        // The bound is 100 km for each millisecond of the two round trips added together: 5 ms and
        // 5 ms allow 1000 km. The blamed hop's report has to name a hop that explains these
        // numbers.
        EXPECT_DOUBLE_EQ(blamed[i]->boundKm, 100 * (c.hops[i].rttMs + other.rttMs)) << c.what;
      }
    }
  }
}

// Returns a reference into its argument, so the parsed collection has to be kept in a variable for
// as long as the features are used.
const json& features(const json& collection) { return collection.at("features"); }

TEST(RouteGeoJson, TracesAsFeatureCollections) {
  struct Case {
    const char* what;
    std::string trace;
    FakeData data;
    std::vector<std::int64_t> blamed;  // ttls
  };
  FakeData sydney = demoData();
  // Moves the hop at TTL 5 from London and leaves TTL 6 there, so one hop disagrees with all the
  // others and is the one to blame.
  sydney.places["198.51.100.18"] = kSydney;
  // Each row gets its own copy of the data, so its record of questions starts empty and holds what
  // that row's trace asked.
  const Case cases[] = {
      {"the demo", kDemoTrace, demoData(), {}},
      {"one hop moved to Sydney", kDemoTrace, sydney, {5}},
  };
  for (const Case& c : cases) {
    json collection = json::parse(RouteGeoJson(c.trace, c.data.AsRouteData()));
    EXPECT_EQ(collection.at("type"), "FeatureCollection") << c.what;
    EXPECT_EQ(collection.at("unrecognized_lines"), json::array()) << c.what;
    const json list = features(collection);
    ASSERT_EQ(list.size(), 7u) << c.what << ": six TTLs and the path";
    std::vector<std::int64_t> ttls, blamed;
    // Collects the coordinates the path should have, in hop order, while the hops are checked.
    json path = json::array();
    for (std::size_t i = 0; i < 6; ++i) {
      const json& feature = list[i];
      const json& properties = feature.at("properties");
      EXPECT_EQ(feature.at("type"), "Feature");
      ttls.push_back(properties.at("ttl"));
      // A silent hop stays in the list, so that its TTL is not lost, but has no place. Skipping
      // the rest also leaves it out of the expected path, which runs straight from hop 3 to hop 5.
      if (properties.at("silent") == true) {
        EXPECT_TRUE(feature.at("geometry").is_null()) << c.what;
        EXPECT_EQ(properties.at("line"), "4  : *") << c.what;
        continue;
      }
      EXPECT_EQ(properties.at("located"), true) << c.what;
      const json& geometry = feature.at("geometry");
      EXPECT_EQ(geometry.at("type"), "Point") << c.what;
      const Place& place = c.data.places.at(properties.at("address"));
      // GeoJSON's order, longitude before latitude. Swapped, Berlin would land off the Horn of
      // Africa.
      EXPECT_EQ(geometry.at("coordinates"), json::array({place.longitude, place.latitude}))
          << c.what;
      // The service's own lookup, not the trace's location text.
      EXPECT_EQ(properties.at("city"), place.city) << c.what;
      EXPECT_EQ(properties.at("country"), "Service's country") << c.what;
      EXPECT_EQ(properties.at("asNumber"), "64499") << c.what;
      EXPECT_TRUE(properties.at("rtt_ms").is_number()) << c.what;
      EXPECT_TRUE(properties.at("line").get<std::string>().starts_with(
          std::to_string(ttls.back()) + "  : " + properties.at("name").get<std::string>()))
          << c.what;
      // Comes before the check for blame: a hop with an impossible location is marked but still
      // drawn on the path.
      path.push_back(geometry.at("coordinates"));
      if (properties.at("impossible") == true) {
        blamed.push_back(ttls.back());
        EXPECT_EQ(properties.at("impossible_reason"), "location impossible for its round trip");
        EXPECT_GT(properties.at("distance_km"), properties.at("bound_km")) << c.what;
      } else {
        // The key is absent for a hop that is not blamed, not present with null, so a reader has
        // to test for it.
        EXPECT_FALSE(properties.contains("bound_km")) << c.what;
      }
    }
    EXPECT_EQ(ttls, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6})) << c.what;
    EXPECT_EQ(blamed, c.blamed) << c.what;
    EXPECT_EQ(list[6].at("geometry").at("type"), "LineString") << c.what;
    EXPECT_EQ(list[6].at("geometry").at("coordinates"), path) << c.what;
    EXPECT_EQ(list[6].at("properties").at("path"), true) << c.what;
    // Each address is asked once, in hop order. The banner names the destination too, but that
    // does not lead to a second question.
    EXPECT_EQ(c.data.asked,
              (std::vector<std::string>{"198.51.100.2", "198.51.100.6", "198.51.100.10",
                                        "198.51.100.18", "198.51.100.22"}))
        << c.what << ": only the trace's addresses";
  }
  // Sydney against Berlin at 1.450349 ms, the pair of hop 5 farthest beyond
  // its bound: 100 * (1.450349 + 45.602156) km.
  json collection = json::parse(RouteGeoJson(kDemoTrace, sydney.AsRouteData()));
  // Features follow the TTLs from index 0, so index 4 is the hop at TTL 5.
  const json& five = features(collection)[4].at("properties");
  // The other hop's TTL, unlike the index in Impossible. Hop 2 is in Berlin as well, but its
  // longer round trip allows a greater distance, so the excess against hop 1 is larger.
  EXPECT_EQ(five.at("conflicts_with"), 1);
  // The sum gives 4705.2505 km, shown rounded to one decimal.
  EXPECT_DOUBLE_EQ(five.at("bound_km").get<double>(), 4705.3);
  EXPECT_DOUBLE_EQ(five.at("distance_km").get<double>(), 16094.5);
}

TEST(RouteGeoJson, OutsideTextStaysTextAndOddTracesStillDraw) {
  // A reverse name is anyone's: it comes back as the same text, and no byte
  // of the JSON is markup.
  const std::string hostile = "<img src=x onerror=alert(1)>&<script>x</script>";
  FakeData data{{{"192.0.2.1", kBerlin}}, {}};
  std::string body = RouteGeoJson(
      "1  : " + hostile + " (192.0.2.1)  1ms X\n<p>not a hop</p>\n2  : *\n", data.AsRouteData());
  // Looks at the whole body, so it covers the hop's name, its line and the unrecognized lines at
  // once. Parsing below gives the same text back, so these characters were escaped and not
  // removed.
  EXPECT_EQ(body.find_first_of("<>&"), std::string::npos) << body;
  json collection = json::parse(body);
  const json& properties = features(collection)[0].at("properties");
  EXPECT_EQ(properties.at("name"), hostile);
  EXPECT_EQ(properties.at("line"), "1  : " + hostile + " (192.0.2.1)  1ms X");
  EXPECT_EQ(collection.at("unrecognized_lines"), json::array({"<p>not a hop</p>"}));
  EXPECT_EQ(features(collection).size(), 2u) << "one located hop: no path";

  // No hop located: every feature without geometry, no path.
  FakeData nowhere;
  collection = json::parse(RouteGeoJson(kDemoTrace, nowhere.AsRouteData()));
  // Six and not seven: without two located hops to join, the path feature is left out, not sent
  // empty.
  ASSERT_EQ(features(collection).size(), 6u);
  for (const json& feature : features(collection)) {
    EXPECT_TRUE(feature.at("geometry").is_null());
    if (feature.at("properties").at("silent") == false) {
      EXPECT_EQ(feature.at("properties").at("located"), false);
      // A hop without coordinates has no distance to compare, so it cannot be blamed.
      EXPECT_EQ(feature.at("properties").at("impossible"), false);
    }
  }
  // Nothing of geotrace's at all.
  collection = json::parse(RouteGeoJson("", nowhere.AsRouteData()));
  // An empty trace is no error but an empty collection. Comparing parsed values keeps the order of
  // the keys out of it.
  EXPECT_EQ(collection, json::parse(R"({"type":"FeatureCollection","features":[],)"
                                    R"("unrecognized_lines":[]})"));
}

TEST(RouteGeoJson, APathAcrossTheAntimeridianIsCutThere) {
  const Place tokyo{"Tokyo", 35.68, 139.69};
  const Place losAngeles{"Los Angeles", 34.05, -118.24};
  const Place honolulu{"Honolulu", 21.31, -157.86};
  // Hop n gets the address 192.0.2.n and a round trip of 60 * n ms. Hops 1 and 2 alone allow 100 *
  // (60 + 120) = 18000 km, about twice the way from Tokyo to Los Angeles, so no hop is blamed
  // here.
  auto trace = [](int hops) {
    std::string text = kBanner;
    for (int ttl = 1; ttl <= hops; ++ttl) {
      text += std::to_string(ttl) + "  : r" + std::to_string(ttl) + ". (192.0.2." +
              std::to_string(ttl) + ")  " + std::to_string(60 * ttl) + "ms X\n";
    }
    return text;
  };
  // Tokyo to Los Angeles crosses +180 going east, 40.31 of its 102.07
  // degrees from Tokyo; back to Tokyo crosses it going west.
  const double eastLatitude = 35.68 + (180 - 139.69) / (241.76 - 139.69) * (34.05 - 35.68);
  struct Case {
    std::string what;
    std::vector<Place> hops;
    std::vector<std::vector<std::pair<double, double>>> lines;  // [longitude, latitude]
  };
  // Los Angeles counts as -118.24 + 360 = 241.76 on the way east, and the line meets 180 at a
  // latitude of about 35.04. Each cut ends one line and starts the next at the same latitude with
  // the longitude's sign turned, so the halves meet on the map. Los Angeles to Honolulu spans
  // 39.62 degrees and needs no cut.
  const std::vector<Case> cases = {
      {"a leg the short way, not across",
       {losAngeles, honolulu},
       {{{-118.24, 34.05}, {-157.86, 21.31}}}},
      {"eastward across",
       {tokyo, losAngeles},
       {{{139.69, 35.68}, {180, eastLatitude}}, {{-180, eastLatitude}, {-118.24, 34.05}}}},
      {"there and back: two cuts",
       {tokyo, losAngeles, tokyo},
       {{{139.69, 35.68}, {180, eastLatitude}},
        {{-180, eastLatitude}, {-118.24, 34.05}, {-180, eastLatitude}},
        {{180, eastLatitude}, {139.69, 35.68}}}},
  };
  for (const Case& c : cases) {
    FakeData data;
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      // Counts from 1, as the trace's addresses do.
      data.places["192.0.2." + std::to_string(i + 1)] = c.hops[i];
    }
    json collection =
        json::parse(RouteGeoJson(trace(static_cast<int>(c.hops.size())), data.AsRouteData()));
    // The path comes after the hops, so it is the last feature however many there are.
    const json& path = features(collection).back();
    ASSERT_EQ(path.at("properties").at("path"), true) << c.what;
    const json& geometry = path.at("geometry");
    EXPECT_EQ(geometry.at("type"), c.lines.size() == 1 ? "LineString" : "MultiLineString")
        << c.what;
    // A MultiLineString nests its coordinates one level deeper. Wrapping the single line in an
    // array lets the loops below treat both types alike.
    json lines = c.lines.size() == 1 ? json::array({geometry.at("coordinates")})
                                     : geometry.at("coordinates");
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      ASSERT_EQ(lines[l].size(), c.lines[l].size()) << c.what << ": line " << l;
      for (std::size_t k = 0; k < lines[l].size(); ++k) {
        EXPECT_NEAR(lines[l][k][0].get<double>(), c.lines[l][k].first, 1e-4) << c.what;
        EXPECT_NEAR(lines[l][k][1].get<double>(), c.lines[l][k].second, 1e-4) << c.what;
      }
    }
  }
}

TEST(RouteGeoJson, TheRouterAnswersPostsWithIt) {
  FakeData data = demoData();
  Reply reply = RouteWith(Request{HttpVersion::kHttp2, "POST", "/route.geojson", true, kDemoTrace},
                          data.AsRouteData());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/geo+json");
  // The router must pass the text on unchanged, so the two are compared byte by byte.
  EXPECT_EQ(reply.body, RouteGeoJson(kDemoTrace, data.AsRouteData()));
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  // The body is a valid trace each time, so the refusals come from the method or the path. An
  // empty allow means the header is not checked for that row.
  const Case cases[] = {
      {"GET", "/route.geojson", 405, "POST"},
      {"HEAD", "/route.geojson", 405, "POST"},
      {"POST", "/route.geojson?x=1", 400, ""},
      {"POST", "/ip/192.0.2.1", 405, ""},
  };
  for (const Case& c : cases) {
    Reply refused = RouteWith(Request{HttpVersion::kHttp11, c.method, c.path, false, kDemoTrace},
                              data.AsRouteData());
    EXPECT_EQ(refused.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(refused.contentType, "application/json") << c.method << " " << c.path;
    if (!c.allow.empty()) {
      // Compares the whole list of headers, so an extra one fails as well.
      EXPECT_EQ(refused.headers,
                (std::vector<std::pair<std::string, std::string>>{{"allow", c.allow}}));
    }
  }
  // The body is empty, which with data in service would give an empty collection. The missing data
  // has to be noticed before the trace is looked at.
  Reply noData =
      RouteWith(Request{HttpVersion::kHttp11, "POST", "/route.geojson", false, ""}, RouteData{});
  EXPECT_EQ(noData.status, 503);
  EXPECT_EQ(noData.body, geodb::ErrorJson(503, kNoDataMessage));
}

}  // namespace
}  // namespace geod
