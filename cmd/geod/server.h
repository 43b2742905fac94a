#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/geod/options.h"
#include "cmd/geod/tls.h"
#include "geodb/database.h"

struct st_h2o_globalconf_t;

namespace geod {

/// The bounds on what one client can hold; the man page lists them.
namespace limits {
/// Request line and header fields together, checked on every request.
inline constexpr std::size_t kMaxRequestHeadBytes = 8192;
/// A request body is never needed; a larger one is refused before routing.
inline constexpr std::size_t kMaxRequestBodyBytes = 1024;
/// The TLS handshake, from accept.
inline constexpr std::uint64_t kHandshakeTimeoutMs = 10'000;
/// HTTP/1.1: from the start of a request to the end of its header, and the
/// keep-alive wait for the next request.
inline constexpr std::uint64_t kHttp1RequestTimeoutMs = 10'000;
/// HTTP/2: a connection without a stream in progress and without traffic.
inline constexpr std::uint64_t kHttp2IdleTimeoutMs = 30'000;
/// Any connection that has had no request answered for this long is cut,
/// however slowly it keeps sending: it bounds what the protocol timeouts
/// above reset on every read.
inline constexpr std::uint64_t kUnansweredTimeoutMs = 30'000;
/// On SIGTERM: the longest wait for connections to finish what they carry.
inline constexpr std::uint64_t kDrainTimeoutMs = 10'000;
}  // namespace limits

/// What the event loops serve; replaced whole by a reload.
struct ServingState {
  std::shared_ptr<const geodb::Database> database;
  TlsContext tls;  // null for plain HTTP
};

struct ServerSettings {
  std::vector<ListenAddress> listen;
  unsigned threads = 1;
  std::size_t maxConnectionsPerLoop = 1024;
  bool logRequests = false;  // one line on standard error per request answered
};

/// The HTTP service: one libh2o event loop per thread, each with its own
/// listening socket per address (SO_REUSEPORT), all serving the state last
/// published.
class Server {
 public:
  /// Binds every address (port 0 becomes one free port shared by all loops)
  /// and starts the loops; returns once all of them accept connections.
  static geotrace::Result<std::unique_ptr<Server>> Start(const ServerSettings& settings,
                                                         ServingState state);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The addresses as bound, e.g. "127.0.0.1:8443", "[::1]:8443".
  const std::vector<std::string>& Addresses() const { return addresses_; }

  /// Requests already being answered finish on the state they began with;
  /// every later one sees `state`.
  void Publish(ServingState state);

  /// Stops accepting, lets open connections finish what they carry (at most
  /// limits::kDrainTimeoutMs) and returns when every loop has ended. False
  /// when a connection outlived the drain and the loops were left as they
  /// were: the caller then ends the process without tearing them down.
  bool Stop();

  struct Loop;

 private:
  Server();
  std::shared_ptr<const ServingState> current(std::uint64_t& generation) const;

  std::unique_ptr<st_h2o_globalconf_t> config_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::string> addresses_;
  mutable std::mutex stateMutex_;
  std::shared_ptr<const ServingState> state_;
  std::atomic<std::uint64_t> generation_{0};
  bool stopped_ = false;
  bool clean_ = true;
};

}  // namespace geod
