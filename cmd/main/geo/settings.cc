/*
 * Gathers the lookup's settings and words the causes reported when one of its limits is hit. The
 * service address and certificate path are fixed by the build, while the environment supplies only
 * the CA paths and the proxy choice. The cause texts are built from the limits passed in, so a
 * message shows the bound in force.
 */
#include "cmd/main/geo/settings.h"

#include <cstdlib>
#include <optional>

#ifndef GEOTRACE_GEO_SERVICE_BASE
#error "GEOTRACE_GEO_SERVICE_BASE must name the geolocation service, e.g. https://geo.example"
#endif
#ifndef GEOTRACE_GEO_SERVICE_CERT
#error "GEOTRACE_GEO_SERVICE_CERT must name the service's certificate file, or be empty"
#endif

namespace geotrace {

GeoSettings GeoSettingsFromEnvironment(const EnvLookup& env) {
  GeoSettings settings;
  settings.serviceBase = GEOTRACE_GEO_SERVICE_BASE;
  settings.serviceCertificate = GEOTRACE_GEO_SERVICE_CERT;
  // A variable set to an empty string counts as unset, leaving the field as GeoSettings
  // initialised it.
  if (auto file = env("SSL_CERT_FILE"); file && !file->empty()) settings.caFile = *file;
  if (auto dir = env("SSL_CERT_DIR"); dir && !dir->empty()) settings.caDir = *dir;
  settings.proxy = ChooseProxySettings(env);
  return settings;
}

GeoSettings GeoSettingsFromEnvironment() {
  return GeoSettingsFromEnvironment([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // Must come before the copy: building a std::string from a null pointer is undefined.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::string SecondsText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (long long rest = ms % 1000; rest != 0) {
    // Adding 1000 keeps the leading zeros: for 2050 ms, rest 50 becomes "1050", then "050", then
    // "05", giving "2.05 s".
    std::string fraction = std::to_string(1000 + rest).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + " s";
}

std::string ConnectLimitCause(const GeoLimits& limits) {
  return "connection not set up within " + SecondsText(limits.connect);
}

std::string StallCause(const GeoLimits& limits) {
  return "no data from the service for " + SecondsText(limits.stall);
}

// The cap spans all requests of one lookup, counting header lines and dropped redirect bodies too.
std::string ReceivedCapCause(const GeoLimits& limits) {
  return "lookup received more than " + std::to_string(limits.maxReceivedBytes) + " bytes";
}

std::string RedirectLimitCause() {
  // GeoQuery reports this when the last permitted request is itself redirected, so the number
  // counts redirects received, not followed.
  return "stopped after " + std::to_string(kMaxRequestsPerLookup) + " redirects";
}

std::string DeadlineCause(const GeoLimits& limits, AnswerPhase phase) {
  std::string text = "lookup not done within " + SecondsText(limits.lookupDeadline);
  switch (phase) {
    case AnswerPhase::kNothingYet:
      return text;
    case AnswerPhase::kHeaders:
      return text + ", headers still arriving";
    case AnswerPhase::kBody:
      return text + ", body still arriving";
    case AnswerPhase::kTrailers:
      return text + ", trailers still arriving";
  }
  return text;
}

}  // namespace geotrace
