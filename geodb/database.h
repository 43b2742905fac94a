#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "geodb/address.h"

namespace geodb {

/// The credit that the open data's licences (CC BY 4.0) require wherever the
/// service shows what it runs on: DB-IP for the city and ASN data, RouteViews
/// and the NRO for the ASN data (their licence files come with the packages).
inline constexpr std::string_view kDataAttribution =
    "IP geolocation by DB-IP (https://db-ip.com), CC BY 4.0; AS numbers by RouteViews "
    "(https://www.routeviews.org), the NRO (https://www.nro.net) and DB-IP, CC BY 4.0.";

/// A point on the WGS 84 ellipsoid, in degrees.
struct Coordinates {
  double latitude = 0;   // -90 to 90
  double longitude = 0;  // -180 to 180
  bool operator==(const Coordinates&) const = default;
};

/// The ten text fields of the answer's "data", and where the city data
/// places the address (both numbers from one file, the first that has them).
struct Location {
  std::string country, city, prov, isp, asNumber, continent, owner, zipcode, timezone, areaCode;
  std::optional<Coordinates> coordinates;
  bool operator==(const Location&) const = default;
};

enum class Outcome { kFound, kSpecialPurpose, kNotCovered };

struct Answer {
  Outcome outcome = Outcome::kNotCovered;
  Location location;    // kFound and kSpecialPurpose
  std::string message;  // kNotCovered: why; kSpecialPurpose: registry name
  /// The files that hold a record for the address: bit i for the answering
  /// Database's Files()[i].
  std::uint64_t sourceFiles = 0;
  /// That Database's provenance of each file as a JSON object, for the
  /// answer's "source"; null for an answer no Database gave.
  const std::vector<std::string>* sourceObjects = nullptr;
};

/// What to load. `data`: MaxMind DB files (the GeoLite2/GeoIP2 City and ASN
/// layouts, or DB-IP Lite's) and ASN range CSVs (lines "start,end,asn,
/// organisation", IPv4 and IPv6, names with a comma in double quotes), told
/// apart by content; a lookup takes each field from the first file that has
/// it. `overlay`: the deployer's own networks, checked before the data, the
/// longest prefix winning:
///
///     # comment lines and blank lines are skipped
///     network,country,city,isp,asNumber,latitude,longitude
///     10.0.0.0/8,Lab,Basement,Lab Net,64512,52.52,13.405
///     192.0.2.7,Lab,Single host,,,,
///     fd00::/8,Lab,,,,,
///
/// The first other line is the header: `network` and any of the ten field
/// names (country, city, prov, isp, asNumber, continent, owner, zipcode,
/// timezone, areaCode) and `latitude` and `longitude` in any order. A field
/// left empty is taken from the data; latitude and longitude are decimal
/// degrees within -90..90 and -180..180, both given or both empty.
struct DataFiles {
  std::vector<std::string> data;
  std::string overlay;  // "" for none
  /// iso-codes' ISO 3166-1 list (the build's GEOTRACE_ISO_CODES_FILE).
  std::string isoCodes = GEOTRACE_ISO_CODES_FILE;
};

/// A file of the state in service, as /healthz and the answers' "source"
/// report it.
struct LoadedFile {
  std::string path;
  /// Seconds since the epoch: a MaxMind DB file's build_epoch; for a CSV
  /// (the overlay too) the publish time of the package it came in, as the
  /// record of fetch-geodata.sh beside it says, or the modification time of
  /// the version loaded where no record names the file.
  std::int64_t builtAt = 0;
  /// Where builtAt comes from: "build_epoch", "published" or "mtime".
  std::string builtFrom;
  /// The package and its version, from fetch-geodata.sh's record beside
  /// the file; empty where none names it.
  std::string package{}, version{};
};

/// Files one Database may load (data files and the overlay together): an
/// answer names the files it came from in one 64-bit set.
inline constexpr std::size_t kMaxLoadedFiles = 64;

class Database {
 public:
  /// Loads everything into memory of its own (private copies: a file changed,
  /// replaced or truncated afterwards cannot affect it). A data file named by
  /// the manifest in its directory (MANIFEST.sha256, as fetch-geodata.sh
  /// writes it) loads only with the size and SHA-256 listed there. The error
  /// names the file and the problem.
  static geotrace::Result<std::shared_ptr<const Database>> Load(const DataFiles& files);

  /// Thread-safe; allocates nothing beyond the answer.
  Answer Lookup(const IpAddress& address) const;
  /// For the start/reload log line: files and record counts.
  std::string Describe() const;
  /// Paths to watch for changes (inotify).
  std::vector<std::string> WatchedFiles() const;
  /// The data files and then the overlay, in the order given.
  const std::vector<LoadedFile>& Files() const;
  /// When Load finished, seconds since the epoch.
  std::int64_t LoadedAt() const;

  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

/// What to watch (inotify) for the files to load, whether or not they
/// exist yet: the data files, the overlay and the manifest beside each data
/// file.
std::vector<std::string> WatchedPaths(const DataFiles& files);

/// The JSON body for an answer, in the form the geotrace client reads:
/// {"error":0,"error_message":"","data":{"country":...,"city":...,...ten
/// fields,"latitude":N,"longitude":N},"source":[{"file":"asn-ipv4.csv",
/// "package":"@ip-location-db/asn","version":"2.3.2026061719","built_at":
/// "2026-06-17T19:12:45Z"},...]}: the coordinates where known, "source" the
/// files that hold a record for the address (package and version where
/// known) when a Database gave the answer. Strings are escaped so that any
/// database content yields valid JSON (invalid UTF-8 repaired to U+FFFD).
std::string AnswerJson(const Answer& answer);

/// Appends `text` as a JSON string, quotes included, escaped as in
/// AnswerJson; with `forHtml` also <, > and & (as \u003c, \u003e, \u0026),
/// so that the JSON can stand inside an HTML element and no byte of it is
/// markup.
void AppendJsonString(std::string& out, std::string_view text, bool forHtml = false);

/// {"error":CODE,"error_message":"MESSAGE"} for HTTP-level errors (4xx, 503).
std::string ErrorJson(int code, std::string_view message);

/// The body of /healthz for the state `db` at `now` (seconds since the
/// epoch): {"status":"ok","loaded_at":"2026-12-17T18:40:00Z","files":[{"path":
/// "/var/lib/geotrace-geod/asn-ipv4.csv","package":"@ip-location-db/asn",
/// "version":"2.3.2026061719","built_at":"...","built_from":"published",
/// "age_days":3},...]}, times in UTC, ages in whole days (never below 0),
/// package and version where known.
std::string HealthJson(const Database& db, std::int64_t now);

}  // namespace geodb
