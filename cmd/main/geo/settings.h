#pragma once

// Everything the geolocation client is built from: the service's address,
// every bound of a lookup and of its connections, the library to load and
// the environment as read once. The program's values are the defaults
// below; tests build the client with shorter bounds.

#include <chrono>
#include <cstddef>
#include <string>

#include "cmd/main/geo/http_rules.h"

namespace geotrace {

// Name resolution and TCP connect together.
inline constexpr std::chrono::milliseconds kDefaultConnectLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kDefaultTlsHandshakeLimit = std::chrono::seconds(10);
// Once the request has gone out, the longest the service may send nothing.
inline constexpr std::chrono::milliseconds kDefaultStallLimit = std::chrono::seconds(30);
// One lookup from its first request to its summary, redirects included. A
// slow honest answer takes a few seconds; this is over ten times that and
// longer than a connection set-up and TLS handshake at their own limits
// (40 s), so those keep their own texts. A service that trickles bytes to
// dodge the stall limit holds the report, and with it the trace, no longer.
inline constexpr std::chrono::milliseconds kDefaultLookupDeadline = std::chrono::seconds(60);
// Decoded body bytes held for one answer.
inline constexpr std::size_t kDefaultMaxBodyBytes = 1024 * 1024;
// Every byte received for one lookup: header lines of every answer
// (interim ones and trailers included), redirect bodies, and the body as
// sent, still compressed. A full 1 MiB answer (gzip adds under 0.1% to data
// that does not compress), ten answers' headers (libcurl refuses any single
// line over 100 KiB) and ten redirect bodies (nginx's are under 200 bytes)
// fit with room to spare; endless gzip members or redirect bodies do not.
inline constexpr std::size_t kDefaultMaxReceivedBytes = 4 * kDefaultMaxBodyBytes;
// Keep-alive probes: the first after this long idle, then one every this long.
inline constexpr std::chrono::seconds kDefaultKeepAliveInterval{30};
// An idle connection older than this is not reused.
inline constexpr std::chrono::seconds kDefaultIdleConnectionLimit{90};
inline constexpr long kDefaultMaxCachedConnections = 100;
// Requests of one lookup, the first and nine redirects; fixed, it is in the
// text "stopped after 10 redirects".
inline constexpr int kMaxRequestsPerLookup = 10;

struct GeoLimits {
  std::chrono::milliseconds connect = kDefaultConnectLimit;
  std::chrono::milliseconds tlsHandshake = kDefaultTlsHandshakeLimit;
  std::chrono::milliseconds stall = kDefaultStallLimit;
  std::chrono::milliseconds lookupDeadline = kDefaultLookupDeadline;
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  std::size_t maxReceivedBytes = kDefaultMaxReceivedBytes;
  std::chrono::seconds keepAliveInterval = kDefaultKeepAliveInterval;
  std::chrono::seconds idleConnectionLimit = kDefaultIdleConnectionLimit;
  long maxCachedConnections = kDefaultMaxCachedConnections;
};

struct GeoSettings {
  /// https, the service's host, no port, no path; "/ip/ADDRESS" is appended.
  std::string serviceBase;
  GeoLimits limits;
  /// The file name handed to the loader.
  std::string curlLibrary = "libcurl.so.4";
  /// Trusted roots from SSL_CERT_FILE and SSL_CERT_DIR; both empty means
  /// the system's roots, libcurl's built-in locations (the transfer then
  /// reads them from the hashed directory alone where it can).
  std::string caFile;
  std::string caDir;
  /// A PEM file whose certificates are trusted beside those roots, by this
  /// client alone, fixed at build time (GEOTRACE_GEO_SERVICE_CERT); empty,
  /// missing or unreadable, it adds nothing.
  std::string serviceCertificate;
  ProxySettings proxy;
};

/// The program's settings: the service base and certificate fixed at build time, the
/// default limits, and the environment read through `env` now, once.
GeoSettings GeoSettingsFromEnvironment(const EnvLookup& env);

/// The same, reading the process's environment.
GeoSettings GeoSettingsFromEnvironment();

/// A limit as its texts show it: "30 s", "1.5 s".
std::string SecondsText(std::chrono::milliseconds limit);

/// Failure causes, each naming the limit that ended the lookup.
std::string ConnectLimitCause(const GeoLimits& limits);
std::string StallCause(const GeoLimits& limits);
std::string ReceivedCapCause(const GeoLimits& limits);
std::string RedirectLimitCause();

/// What was still arriving when the lookup's deadline passed.
enum class AnswerPhase { kNothingYet, kHeaders, kBody, kTrailers };
std::string DeadlineCause(const GeoLimits& limits, AnswerPhase phase);

}  // namespace geotrace
