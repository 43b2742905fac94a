#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "geodb/address.h"

namespace geodb {

/// The credit that the open data's licence (CC BY 4.0) requires wherever the
/// service shows what it runs on.
inline constexpr std::string_view kDataAttribution =
    "IP geolocation data by DB-IP (https://db-ip.com), CC BY 4.0; "
    "AS data by DB-IP and RouteViews (https://www.routeviews.org), CC BY 4.0.";

/// The ten text fields of the answer's "data".
struct Location {
  std::string country, city, prov, isp, asNumber, continent, owner, zipcode, timezone, areaCode;
  bool operator==(const Location&) const = default;
};

enum class Outcome { kFound, kSpecialPurpose, kNotCovered };

struct Answer {
  Outcome outcome = Outcome::kNotCovered;
  Location location;    // kFound and kSpecialPurpose
  std::string message;  // kNotCovered: why; kSpecialPurpose: registry name
};

struct DataFiles {
  std::vector<std::string> data;  // .mmdb files and ASN range CSVs, told apart by content
  std::string overlay;            // "" for none
  std::string isoCodes = "/usr/share/iso-codes/json/iso_3166-1.json";
};

class Database {
 public:
  /// Loads everything into memory of its own (private copies: a file changed,
  /// replaced or truncated afterwards cannot affect it). The error names the
  /// file and the problem.
  static geotrace::Result<std::shared_ptr<const Database>> Load(const DataFiles& files);

  /// Thread-safe; allocates nothing beyond the answer.
  Answer Lookup(const IpAddress& address) const;
  /// For the start/reload log line: files and record counts.
  std::string Describe() const;
  /// Paths to watch for changes (inotify).
  std::vector<std::string> WatchedFiles() const;

  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The JSON body for an answer, in the form the geotrace client reads:
/// {"error":0,"error_message":"","data":{"country":...,"city":...,...ten fields}}.
/// Strings are escaped so that any database content yields valid JSON
/// (invalid UTF-8 repaired to U+FFFD).
std::string AnswerJson(const Answer& answer);

/// {"error":CODE,"error_message":"MESSAGE"} for HTTP-level errors (4xx).
std::string ErrorJson(int code, std::string_view message);

}  // namespace geodb
