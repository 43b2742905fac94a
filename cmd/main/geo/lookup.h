#pragma once

// The process's one geolocation client and getGeoStr, its entry point.

#include <string>

#include "cmd/main/geo/settings.h"

namespace geotrace {

/// Starts setting up the process's one geolocation client from `settings`
/// (loading libcurl, its global state included) on a thread of its own and
/// returns at once; the first lookup waits for it to finish. Call on the
/// main thread before any other thread uses libcurl; later calls do nothing.
void InitGeoClient(GeoSettings settings);

/// Waits until the set-up begun by InitGeoClient has ended. Call before the
/// process exits (a run may end before its first lookup); without
/// InitGeoClient it returns at once.
void AwaitGeoClient();

/// Asks the geolocation service about one IPv4 address (dotted quad) and
/// returns the summary "COUNTRY, CITY, ISP  asNUMBER", or, on any failure,
/// the failure's message in its place. Never empty. Blocks until done.
/// Without InitGeoClient the client is built from the program's settings
/// (GeoSettingsFromEnvironment) at the first call.
std::string getGeoStr(const std::string& address);

}  // namespace geotrace
