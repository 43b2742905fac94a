#pragma once

// One lookup over a transfer: the request address, the redirect loop and
// the reading of the answer into its summary, every failure turned into its
// text. Knows nothing of libcurl's transfer machinery.

#include <functional>
#include <string>

#include "base/error.h"
#include "cmd/main/geo/settings.h"
#include "cmd/main/geo/transfer.h"

namespace geotrace {

/// Resolves a Location value against the address just requested.
using LocationResolver =
    std::function<Result<std::string>(const std::string& requested, const std::string& location)>;

/// The first request's address for `address`: the service base, "/ip/", the address.
std::string RequestAddress(const GeoSettings& settings, const std::string& address);

class GeoQuery {
 public:
  /// `transfer` must outlive the query.
  GeoQuery(GeoSettings settings, Transfer& transfer, LocationResolver resolve);

  /// The summary "COUNTRY, CITY, ISP  asNUMBER" for `address`, or the
  /// failure's text in its place; never empty, never showing the proxy's
  /// credentials. One call at a time.
  std::string Run(const std::string& address);

 private:
  std::string RunWithCredentials(const std::string& address);

  GeoSettings settings_;
  Transfer& transfer_;
  LocationResolver resolve_;
};

}  // namespace geotrace
