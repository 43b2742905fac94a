#pragma once

// The service's TCP connection, opened while libcurl is still loading.
// Loading libcurl's tree of shared objects takes about 10 ms of CPU, and
// the first lookup cannot start before it ends; the name's resolution and
// the TCP round trip need no libcurl, so they run beside it on a thread of
// their own and the first lookup starts at its TLS handshake. libcurl is
// handed the addresses for its DNS cache and the socket itself when it
// connects to that address; in every other case it connects as it would
// have, with its own texts.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace geotrace {

struct GeoSettings;

/// A connection opened ahead is handed over only this soon after it was
/// opened: services drop connections that stay silent before the TLS
/// handshake (some after 10 s), and a trace whose first hops are silent
/// makes its first lookup late.
inline constexpr std::chrono::seconds kConnectionAheadMaxAge{10};

/// The name's first address of the other family is tried this long after
/// the first address, as libcurl itself does by default: a family that
/// never answers holds the connection no longer than it would hold libcurl.
inline constexpr std::chrono::milliseconds kOtherFamilyDelay{200};

/// The host and port of a base address "https://HOST" or
/// "https://HOST:PORT" whose HOST is a name or an IPv4 address; nullopt for
/// any other form (user information, an IPv6 literal, a path), which is
/// then left to libcurl alone.
struct ServiceEndpoint {
  std::string host;
  std::string port;
  bool operator==(const ServiceEndpoint&) const = default;
};
std::optional<ServiceEndpoint> EndpointOfBase(std::string_view base);

/// A TCP connection to one of the service's addresses, connected.
struct ConnectionAhead {
  UniqueFd fd;
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  /// The name's addresses as libcurl's DNS cache takes them,
  /// "+HOST:PORT:ADDRESS,ADDRESS": the connected one first, then the others
  /// in the resolver's order, so that libcurl's first try is this one.
  std::string resolveEntry;
};

/// True when `address` (`length` bytes) is the same family, address and
/// port as `connection`'s peer.
bool IsPeerOf(const ConnectionAhead& connection, const sockaddr* address, socklen_t length);

class ConnectAhead {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts resolving the service's name and connecting to its first
  /// address on a thread of its own, and returns at once; nullptr when the
  /// lookups go through a proxy, or the base address is not of the form
  /// EndpointOfBase takes.
  static std::shared_ptr<ConnectAhead> Start(const GeoSettings& settings);

  /// Waits until a connection is connected, at most until `deadline`, and
  /// hands it over. The first address of the other family is tried too from
  /// kOtherFamilyDelay after the first connect, or at once when the first
  /// fails, and the second address of the first one's family once half the
  /// time to `deadline` has gone; the first to connect wins. nullopt when the name did not
  /// resolve, no try connected by `deadline`, the connection is older than
  /// kConnectionAheadMaxAge, or the service has closed it or sent something
  /// before any request. A connection not handed over is closed. Once only;
  /// later calls return nullopt.
  std::optional<ConnectionAhead> Take(Clock::time_point deadline);

  /// True once the name did not resolve or the connect could not even
  /// start: the first lookup will fail or connect by itself.
  bool GaveUp();

  ConnectAhead(const ConnectAhead&) = delete;
  ConnectAhead& operator=(const ConnectAhead&) = delete;
  ~ConnectAhead();

 private:
  ConnectAhead() = default;
  void Open(const ServiceEndpoint& endpoint);

  std::mutex mutex_;
  std::condition_variable opened_;
  bool done_ = false;    // resolution and the connect's start are over
  bool failed_ = false;  // ... and gave no connection
  bool taken_ = false;   // Take's wait is over: a late connection is closed
  struct Address {
    sockaddr_storage socketAddress{};
    socklen_t length = 0;
    int family = 0, socketType = 0, protocol = 0;
    std::string text;  // as the DNS cache entry writes it
  };

  std::optional<ConnectionAhead> connection_;  // the first address's, connecting
  std::vector<Address> addresses_;             // in the resolver's order
  std::string entryPrefix_;                    // "+HOST:PORT:"
  Clock::time_point openedAt_;
};

}  // namespace geotrace
