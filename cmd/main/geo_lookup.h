#pragma once

#include <string>

namespace geotrace {

/// Sets up the process's one HTTPS client (libcurl's global state included).
/// Call once on the main thread before any other thread starts; later calls
/// do nothing.
void InitGeoClient();

/// Asks the geolocation service about one IPv4 address (dotted quad) and
/// returns the summary "COUNTRY, CITY, ISP  asNUMBER", or, on any failure,
/// the failure's message in its place. Never empty. Blocks until done.
std::string getGeoStr(const std::string& address);

/// Test tools only: how long the service may send nothing before a lookup
/// gives up (30 s unless changed). Call before the first lookup.
void SetGeoStallTimeoutForTesting(long seconds);

}  // namespace geotrace
