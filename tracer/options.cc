/*
 * Hands out the trace settings, storing a default in an unset field when it is first read, so
 * these getters modify the object.
 */
#include "tracer/options.h"

namespace geotrace {
namespace {

int64_t readOrDefault(int64_t& field, int64_t default_value) {
  if (field == 0) field = default_value;
  return field;
}

}  // namespace

int64_t TracerouteOptions::Port() { return readOrDefault(port_, kDefaultPort); }
int64_t TracerouteOptions::MaxHops() { return readOrDefault(maxHops_, kDefaultMaxHops); }
int64_t TracerouteOptions::FirstHop() { return readOrDefault(firstHop_, kDefaultFirstHop); }
int64_t TracerouteOptions::TimeoutMs() { return readOrDefault(timeoutMs_, kDefaultTimeoutMs); }
int64_t TracerouteOptions::PacketSize() { return readOrDefault(packetSize_, kDefaultPacketSize); }

int64_t TracerouteOptions::Retries() {
  // A flag marks the unset state here, so a retry count of zero can stand.
  if (!retriesSet_) {
    retries_ = kDefaultRetries;
    retriesSet_ = true;
  }
  return retries_;
}

}  // namespace geotrace
