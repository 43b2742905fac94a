#pragma once

// One POST to the geolocation service, over the same transfer, trust and
// bounds as a lookup: what geotrace-map asks of the service.

#include <string>

#include "base/error.h"
#include "cmd/main/geo/settings.h"
#include "cmd/main/geo/transfer.h"

namespace geotrace {

/// The service's final answer to a POST: its status and its body, decoded.
struct ServiceAnswer {
  long status = 0;
  std::string body;
};

/// POSTs `body` as `contentType` to the service base followed by `path`
/// ("/map?standalone=1") over `transfer`, within the settings' bounds; a
/// redirect is not followed (it is a POST). The error, in the lookup's words
/// ("Post \"URL\": CAUSE"), says why no whole answer came.
Result<ServiceAnswer> PostToService(const GeoSettings& settings, Transfer& transfer,
                                    const std::string& path, std::string body,
                                    const std::string& contentType);

/// The same over libcurl, loaded as the lookup loads it.
Result<ServiceAnswer> PostToService(const GeoSettings& settings, const std::string& path,
                                    std::string body, const std::string& contentType);

}  // namespace geotrace
