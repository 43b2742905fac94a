#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace geotrace {

/// The location record under the key "data" of a geolocation answer.
struct geoData {
  std::string Continent;  // "continent"
  std::string Country;    // "country"
  std::string Owner;      // "owner"
  std::string Isp;        // "isp"
  std::string Zipcode;    // "zipcode"
  std::string Timezone;   // "timezone"
  std::string AreaCode;   // "areaCode"
  std::string AsNumber;   // "asNumber", a JSON string on the wire
  std::string Prov;       // "prov"
  std::string City;       // "city"

  bool operator==(const geoData&) const = default;
};

/// One geolocation answer.
struct Response {
  int64_t Error = 0;         // "error"
  std::string ErrorMessage;  // "error_message"
  geoData Data;              // "data"

  bool operator==(const Response&) const = default;
};

/// Reads a whole answer body into `response`, which must be at its zero value.
/// On failure the returned error carries the malformed-body or type-mismatch
/// message, and `response` is of no further use.
geotrace::Error ReadResponse(std::string_view body, Response& response);

}  // namespace geotrace
