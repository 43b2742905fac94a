#pragma once

// The route map's page and its files: GET / and GET /map (a paste box),
// POST /map (the page with the posted trace drawn, or with ?standalone=1 one
// self-contained file with everything inlined), and the page's scripts,
// styles and land under /map/. Leaflet is read from Debian's libjs-leaflet,
// the land (Natural Earth via world-atlas) and topojson-client from the
// directory the data fetch wrote; the page's own HTML, script and style are
// built into the binary.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/geod/router.h"

namespace geod {

/// Where the map's files are read from.
struct MapAssets {
  /// Debian's libjs-leaflet: leaflet.min.js and leaflet.css.
  std::string leafletDir = "/usr/share/javascript/leaflet";
  /// world-atlas's land-110m.json and topojson-client.min.js, as
  /// fetch-geodata.sh writes them; empty: the map has no land.
  std::string mapDir;
};

inline constexpr std::string_view kLandFile = "land-110m.json";
inline constexpr std::string_view kTopojsonFile = "topojson-client.min.js";

/// Sets where the page's files are read from, for every MapRoute from now
/// on. Call before the service starts serving.
void SetMapAssets(MapAssets assets);

/// What the page is built as: one that loads its files from the service,
/// or one file that holds them all.
enum class PageForm { kServed, kStandalone };

/// The page, with `geojson` (a FeatureCollection, or empty for none) drawn
/// once it loads, and the paste box where it is served. Its
/// Content-Security-Policy is `policy` (from the answer's header, served) or
/// a meta element with the inlined parts' hashes (standalone). An error names
/// a file that could not be read.
struct MapPage {
  std::string html;
  std::string policy;
};
geotrace::Result<MapPage> BuildMapPage(PageForm form, std::string_view geojson,
                                       const MapAssets& assets);

/// The Content-Security-Policy of every served answer of the map: only the
/// service's own origin.
inline constexpr std::string_view kServedPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

/// The text of a POST /map body: the trace as sent, or a form's field
/// `trace` (application/x-www-form-urlencoded, which geotrace's lines never
/// look like: they never begin with "trace=").
std::string TraceOfBody(std::string_view body);

/// The map's answer to `request`, or nullopt for a path that is not the
/// map's (/, /map, /map?standalone=1, /map/FILE: leaflet.js, leaflet.css,
/// topojson-client.js, land.json, land.js (the land as a script), map.js,
/// map.css).
std::optional<Reply> MapRoute(const Request& request, const RouteData& data);

}  // namespace geod
