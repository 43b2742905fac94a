#pragma once

#include <string>

namespace geotrace {

/// Starts setting up the process's one HTTPS client (loading libcurl, its
/// global state included) on a thread of its own and returns at once; the
/// first lookup waits for it to finish. Call on the main thread before any
/// other thread uses libcurl; later calls do nothing.
void InitGeoClient();

/// Waits until the set-up begun by InitGeoClient has ended. Call before the
/// process exits (a run may end before its first lookup); without
/// InitGeoClient it returns at once.
void AwaitGeoClient();

/// Asks the geolocation service about one IPv4 address (dotted quad) and
/// returns the summary "COUNTRY, CITY, ISP  asNUMBER", or, on any failure,
/// the failure's message in its place. Never empty. Blocks until done.
std::string getGeoStr(const std::string& address);

/// Test tools only: how long the service may send nothing before a lookup
/// gives up (30 s unless changed). Call before the first lookup.
void SetGeoStallTimeoutForTesting(long seconds);

}  // namespace geotrace
