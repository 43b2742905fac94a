#pragma once

#include <cstdint>

namespace geotrace {

/// The tracer's settings. Zero means "not given": the accessor stores the
/// default into the record on first read and returns it. The retry count alone
/// keeps a count set to zero apart from one never set.
class TracerouteOptions {
 public:
  static constexpr int64_t kDefaultPort = 33434;
  static constexpr int64_t kDefaultMaxHops = 64;
  static constexpr int64_t kDefaultFirstHop = 1;
  static constexpr int64_t kDefaultTimeoutMs = 500;
  static constexpr int64_t kDefaultRetries = 3;
  static constexpr int64_t kDefaultPacketSize = 52;

  int64_t Port();
  int64_t MaxHops();
  int64_t FirstHop();
  int64_t TimeoutMs();
  int64_t Retries();
  int64_t PacketSize();

  /// Same settings, set or unset alike.
  bool operator==(const TracerouteOptions&) const = default;

  void SetMaxHops(int64_t max_hops) { maxHops_ = max_hops; }
  void SetFirstHop(int64_t first_hop) { firstHop_ = first_hop; }
  void SetTimeoutMs(int64_t timeout_ms) { timeoutMs_ = timeout_ms; }
  void SetRetries(int64_t retries) {
    retries_ = retries;
    retriesSet_ = true;
  }

 private:
  int64_t port_ = 0;
  int64_t maxHops_ = 0;
  int64_t firstHop_ = 0;
  int64_t timeoutMs_ = 0;
  int64_t retries_ = 0;
  int64_t packetSize_ = 0;
  bool retriesSet_ = false;
};

}  // namespace geotrace
