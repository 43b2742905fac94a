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
#include "cmd/geod/options.h"
#include "cmd/geod/tls.h"
#include "cmd/geod/transport.h"
#include "geodb/database.h"

namespace geod {

/// The bounds on what one client can hold; the man page lists them.
namespace limits {
/// Request line and header fields together (HTTP/2: the names and values of
/// every field, :method, :path and :authority included): 431 beyond. A
/// lookup needs a few hundred bytes; 8 KiB is what common clients and
/// proxies allow.
inline constexpr std::size_t kMaxRequestHeadBytes = 8192;
/// Header fields of one request (HTTP/2: besides the pseudo-header ones):
/// 431 beyond. A lookup sends a handful.
inline constexpr std::size_t kMaxRequestFields = 100;
/// A request body is never needed; a larger one is refused with 413.
inline constexpr std::size_t kMaxRequestBodyBytes = 1024;
/// HTTP/2: decoded header bytes of one stream beyond which it is reset
/// unanswered instead of answered 431 (an HPACK entry referenced again and
/// again decodes to far more than was sent). Only counted, never stored.
inline constexpr std::size_t kMaxDecodedHeadBytes = 64 * 1024;
/// HTTP/2: CONTINUATION frames after one HEADERS frame; with 16 KiB frames
/// that is 144 KiB of header block, beyond which the connection ends.
inline constexpr std::size_t kMaxContinuations = 8;
/// HTTP/2: open streams per connection (SETTINGS_MAX_CONCURRENT_STREAMS), as
/// common servers allow; each holds at most one answer of a few hundred bytes.
inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
/// HTTP/2: the stream window a client may fill unasked (SETTINGS_INITIAL_
/// WINDOW_SIZE). A body of more than 1 KiB is refused anyway.
inline constexpr std::uint32_t kHttp2InitialWindowBytes = 16 * 1024;
/// HTTP/2: streams a connection may have reset (RST_STREAM from the client,
/// or reset by the service for the client's frames) at once; beyond, GOAWAY
/// ENHANCE_YOUR_CALM and the connection closes. A client that cancels a
/// lookup now and then never comes near it; Rapid Reset spends it in one read.
inline constexpr std::uint32_t kResetStreamBurst = 100;
/// HTTP/2: the reset budget refills by this many streams a second.
inline constexpr std::uint32_t kResetStreamsPerSecond = 10;
/// Answers queued on one connection but not yet taken by the kernel: above
/// it the connection is not read and no more frames are taken from its
/// HTTP/2 session. 100 streams' answers fit with room; a client that does
/// not read holds no more than this.
inline constexpr std::size_t kMaxQueuedOutputBytes = 64 * 1024;
/// Bytes read from one connection in one turn of its loop, so that one busy
/// connection does not hold up the others.
inline constexpr std::size_t kReadBytesPerTurn = 64 * 1024;
/// Open connections from one client address across the loops
/// (--max-connections-per-address): one address cannot take every slot.
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress =
    geod::kDefaultMaxConnectionsPerAddress;
/// After an answer that closes the connection: how long, and how much of
/// what the client still sends, is read and dropped, so that closing with
/// unread input (which resets the connection) does not destroy the answer.
inline constexpr std::uint64_t kLingerTimeoutMs = 2'000;
inline constexpr std::size_t kLingerBytes = 256 * 1024;
/// The TLS handshake, from accept.
inline constexpr std::uint64_t kHandshakeTimeoutMs = 10'000;
/// HTTP/1.1: from the start of a request to the end of its header, and the
/// keep-alive wait for the next request.
inline constexpr std::uint64_t kHttp1RequestTimeoutMs = 10'000;
/// HTTP/2: a connection without a stream in progress and without traffic
/// gets GOAWAY and is closed.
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

/// The HTTP service: one epoll loop per thread, each with its own listening
/// socket per address (SO_REUSEPORT), all serving the state last published.
/// When a loop is at its connection cap, its idlest connection (no request
/// under way, quiet longest) makes room for a new one.
/// Whether a bind's errno says that the host has no such address or family
/// (an IPv6 loopback on a host with IPv6 disabled), rather than that it is
/// taken or forbidden.
bool HostLacksAddress(int error);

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
  class AddressCounts;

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
