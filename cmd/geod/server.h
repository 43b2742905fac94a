#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/geod/limits.h"
#include "cmd/geod/options.h"
#include "cmd/geod/tls.h"
#include "cmd/geod/transport.h"
#include "geodb/database.h"

namespace geod {

class AddressCounts;

/// What the event loops serve; replaced whole by a reload.
struct ServingState {
  std::shared_ptr<const geodb::Database> database;
  TlsContext tls;  // null for plain HTTP
};

/// Answers one request from the state in service (on the loop's thread).
using ServingHandler = std::function<Reply(const Request&, const ServingState&)>;

struct ServerSettings {
  std::vector<ListenAddress> listen;
  unsigned threads = 1;
  std::size_t maxConnectionsPerLoop = 1024;
  std::size_t maxConnectionsPerAddress = limits::kDefaultMaxConnectionsPerAddress;
  bool logRequests = false;  // one line on standard error per request answered
  ServingHandler handler;    // empty: Route() on the state's database
};

/// Whether a bind's errno says that the host has no such address or family
/// (an IPv6 loopback on a host with IPv6 disabled), rather than that it is
/// taken or forbidden.
bool HostLacksAddress(int error);

/// The HTTP service: one epoll loop per thread, each with its own listening
/// socket per address (SO_REUSEPORT), all serving the state last published.
/// When a loop (or an address) is at its connection cap, the connection
/// that has shown the least progress makes room for a new one (admission.h).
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

  /// Why each address of a localhost:PORT form that the host lacks was left
  /// out, one line each.
  const std::vector<std::string>& LeftOut() const { return leftOut_; }

  /// Requests already being answered finish on the state they began with;
  /// every later one sees `state`.
  void Publish(ServingState state);

  /// Stops accepting, lets open connections finish what they carry (at most
  /// limits::kDrainTimeoutMs) and returns when every loop has ended. False
  /// when a connection outlived the drain and was cut.
  bool Stop();

  struct Loop;

 private:
  Server();
  std::shared_ptr<const ServingState> current(std::uint64_t& generation) const;

  std::unique_ptr<AddressCounts> addressCounts_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::string> addresses_;
  std::vector<std::string> leftOut_;
  mutable std::mutex stateMutex_;
  std::shared_ptr<const ServingState> state_;
  std::atomic<std::uint64_t> generation_{0};
  bool stopped_ = false;
  bool clean_ = true;
};

}  // namespace geod
