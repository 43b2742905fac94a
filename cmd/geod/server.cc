#include "cmd/geod/server.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <latch>
#include <list>
#include <map>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "cmd/geod/fd.h"
#include "cmd/geod/http1_connection.h"
#include "cmd/geod/http2_session.h"
#include "cmd/geod/router.h"
#include "cmd/geod/transport.h"

namespace geod {
namespace {

std::uint64_t nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

// A log field: printable ASCII but the backslash as it is, every other byte
// as \xNN, so that no path a client sends can split the line, fake a field
// or reach a terminal as a control sequence. Beyond `limit` bytes the field
// is cut and ends in "...", so that a line stays within PIPE_BUF and is
// written atomically even to a pipe. An empty field is "-".
void appendLogField(std::string& line, std::string_view field, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (field.empty()) {
    line += '-';
    return;
  }
  for (char c : field.substr(0, limit)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      line += c;
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    }
  }
  if (field.size() > limit) line += "...";
}

// "geotrace-geod: request HTTP/2 GET /ip/192.0.2.1 200", written with one
// write(2) so that the lines of several loops never interleave.
void logAnswer(const Request& request, int status) {
  std::string line = "geotrace-geod: request ";
  line += VersionName(request.version);
  line += ' ';
  appendLogField(line, request.method, 32);
  line += ' ';
  appendLogField(line, request.path, 512);
  line += ' ';
  line += std::to_string(status);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

geotrace::Error socketError(const std::string& what, const std::string& address) {
  return geotrace::Error("cannot listen on " + address + ": " + what + ": " + std::strerror(errno));
}

// `failure` is the errno of the call that failed, 0 on success.
geotrace::Result<Fd> listenSocket(const sockaddr_storage& address, socklen_t length,
                                  const std::string& text, int& failure) {
  failure = 0;
  auto fail = [&](const std::string& what) {
    failure = errno;
    geotrace::Error error = socketError(what, text);
    return geotrace::Result<Fd>{Fd(), std::move(error)};
  };
  Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket");
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return fail("SO_REUSEPORT");
  }
  // [::]:PORT serves IPv6 alone, so that 0.0.0.0:PORT can be listened on beside it.
  if (address.ss_family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return fail("bind");
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  return {std::move(fd), {}};
}

void setPort(sockaddr_storage& address, std::uint16_t port) {
  if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = port;
  } else {
    reinterpret_cast<sockaddr_in&>(address).sin_port = port;
  }
}

std::uint16_t portOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(address).sin_port;
}

// The client's address alone (no port), as the per-address cap counts it.
std::string addressKey(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
  return std::string(reinterpret_cast<const char*>(&in4), sizeof in4);
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// epoll tags below any pointer: the wake-up eventfd and the listeners.
constexpr std::uint64_t kWakeTag = 1;
constexpr std::uint64_t kListenerTagBase = 16;
constexpr std::uint64_t kMaxListeners = 1024;
constexpr std::size_t kAcceptsPerTurn = 16;
constexpr std::size_t kReadChunkBytes = 16 * 1024;
// Rounds of answers (each up to the output bound) that one connection gets
// in a turn of the loop once its output has gone out.
constexpr int kAnswerRoundsPerTurn = 4;
// A client sends its first bytes (the TLS hello, or its request) as soon as
// it has connected; a connection that has sent nothing for this long is
// taken as silent.
constexpr std::uint64_t kSilentAfterMs = 1000;

}  // namespace

/// Open connections per client address, across the loops.
class Server::AddressCounts {
 public:
  explicit AddressCounts(std::size_t cap) : cap_(cap) {}
  bool Acquire(const std::string& key) {
    std::lock_guard lock(mutex_);
    std::size_t& count = counts_[key];
    if (count >= cap_) return false;
    ++count;
    return true;
  }
  void Release(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::size_t cap_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> counts_;
};

namespace {

// One slot of the per-address count, given back when its connection goes.
class AddressSlot {
 public:
  AddressSlot(Server::AddressCounts* counts, std::string key)
      : counts_(counts), key_(std::move(key)) {}
  ~AddressSlot() { Release(); }
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;

  const std::string& key() const { return key_; }
  void Release() {
    if (counts_ != nullptr) counts_->Release(key_);
    counts_ = nullptr;
  }

 private:
  Server::AddressCounts* counts_;
  std::string key_;
};

enum class Phase {
  kHandshake,  // TLS handshake under way
  kSniff,      // plain HTTP: the first bytes tell HTTP/2 from HTTP/1.1
  kHttp1,
  kHttp2,
  kLinger,  // the last answer is out; what the client still sends is dropped
};

// One accepted connection: its descriptor, TLS and protocol state, and the
// bytes queued for it. Known to its loop from accept to close.
struct Connection {
  Connection(Server::AddressCounts* counts, std::string key) : slot(counts, std::move(key)) {}

  Fd fd;
  AddressSlot slot;
  // The context current at accept, held as long as the connection is.
  TlsContext acceptedWith;
  std::unique_ptr<SSL, SslFree> ssl;
  Phase phase = Phase::kHandshake;
  std::unique_ptr<Http1Connection> http1;
  std::unique_ptr<Http2Session> http2;
  std::string sniffed;
  std::string out;
  std::size_t outStart = 0;
  std::uint64_t acceptedAt = 0;
  std::uint64_t lastActivity = 0;
  std::uint64_t lastAnsweredAt = 0;
  std::uint64_t requestDeadline = 0;  // HTTP/1.1 header and keep-alive
  std::uint64_t lingerUntil = 0;
  std::uint64_t answeredSeen = 0;
  std::size_t lingered = 0;
  std::uint32_t interest = 0;  // what epoll waits for
  bool sslWantsWrite = false;
  // OpenSSL reads ahead: it may hold bytes that the socket no longer has,
  // which raise no event, when a read stopped before taking them all.
  bool tlsBuffered = false;
  bool heardFrom = false;  // the client has sent something
  bool peerClosed = false;
  bool closing = false;  // close (after lingering) once `out` is sent
  bool dead = false;     // closed; removed from the loop after this turn
  bool readThisTick = false;
  int quietTicks = 0;
  std::list<Connection>::iterator self;

  std::size_t queued() const { return out.size() - outStart; }

  // Which quiet connections make room first: 0 silent (never sent a byte
  // since accept, kSilentAfterMs ago); 1 idle between requests; 2 accepted
  // just now, its hello still to come; 3 a handshake under way, which a
  // client finishes in a few round trips. So a stream of new idle
  // connections, each evicting the oldest, does not evict a client before
  // its first request.
  int evictionTier(std::uint64_t now) const {
    if (!heardFrom) return now - acceptedAt >= kSilentAfterMs ? 0 : 2;
    return phase == Phase::kHandshake ? 3 : 1;
  }

  // Nothing under way: no request begun, no answer unsent.
  bool quiet() const {
    if (queued() != 0) return false;
    switch (phase) {
      case Phase::kHandshake:
      case Phase::kLinger:
        return true;
      case Phase::kSniff:
        return sniffed.empty();
      case Phase::kHttp1:
        return http1->Idle();
      case Phase::kHttp2:
        return !http2->HasOpenStreams();
    }
    return true;
  }
};

}  // namespace

struct Server::Loop {
  Server* server = nullptr;
  unsigned index = 0;
  std::size_t maxConnections = 0;
  bool logRequests = false;
  ServingHandler handler;
  std::vector<Fd> listenFds;
  Fd epoll;
  Fd wake;
  std::list<Connection> connections;
  std::size_t liveConnections = 0;
  // Work that no event will announce: input that OpenSSL has read ahead,
  // answers still buffered.
  std::vector<Connection*> readyAgain;
  void runAgain(Connection& connection);
  std::unique_ptr<Responder> responder;
  std::shared_ptr<const ServingState> state;
  std::uint64_t generation = 0;
  std::uint64_t now = 0;
  std::uint64_t nextTick = 0;
  bool listenersPaused = false;
  bool draining = false;
  bool cutAtDeadline = false;
  std::uint64_t drainDeadline = 0;
  std::atomic<bool> stopRequested{false};
  std::thread thread;

  void run(std::latch& ready);
  void refresh();
  void onTick();
  void beginDrain();
  void setListening(bool on);
  void acceptConnections(int listener);
  bool makeRoom(const std::string* sameAddress);
  void service(Connection& connection);
  void handshake(Connection& connection);
  void startProtocol(Connection& connection, bool http2);
  void readInput(Connection& connection);
  void feed(Connection& connection, std::string_view bytes);
  void pump(Connection& connection);
  bool flush(Connection& connection);
  void startLinger(Connection& connection);
  void updateInterest(Connection& connection);
  void close(Connection& connection);
  void sweep();
};

void Server::Loop::run(std::latch& ready) {
  std::string name = "geod-loop-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  now = nowMs();
  refresh();
  AnswerObserver observer;
  if (logRequests) observer = logAnswer;
  // The loop's state keeps the data alive for the whole turn that answers
  // with it: it is only replaced between two turns.
  responder = std::make_unique<Responder>(
      [this](const Request& request) {
        if (handler) return handler(request, *state);
        return Route(request.method, request.path, state->database.get());
      },
      std::move(observer));
  responder->SetDate(HttpDate(::time(nullptr)));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event);
  setListening(true);
  nextTick = now + 1000;
  ready.count_down();

  epoll_event events[64];
  while (true) {
    if (stopRequested.load(std::memory_order_acquire) && !draining) beginDrain();
    if (draining && liveConnections == 0) break;
    now = nowMs();
    int timeout = nextTick > now ? static_cast<int>(nextTick - now) : 0;
    if (!readyAgain.empty()) timeout = 0;
    int count = epoll_wait(epoll.get(), events, static_cast<int>(std::size(events)), timeout);
    now = nowMs();
    refresh();
    // Connections first, listeners after: a client's first bytes, read
    // before new connections are accepted, keep it from being taken for a
    // silent one when a connection must make room.
    for (int i = 0; i < count; ++i) {
      std::uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        std::uint64_t value = 0;
        (void)!::read(wake.get(), &value, sizeof value);
      } else if (tag >= kListenerTagBase + kMaxListeners) {
        auto* connection = static_cast<Connection*>(events[i].data.ptr);
        if (!connection->dead) service(*connection);
      }
    }
    for (int i = 0; i < count; ++i) {
      std::uint64_t tag = events[i].data.u64;
      if (tag >= kListenerTagBase && tag < kListenerTagBase + listenFds.size() && !draining) {
        acceptConnections(listenFds[tag - kListenerTagBase].get());
      }
    }
    std::vector<Connection*> again;
    again.swap(readyAgain);
    for (Connection* connection : again) {
      if (!connection->dead) service(*connection);
    }
    if (now >= nextTick) onTick();
    sweep();
  }
  for (Connection& connection : connections) close(connection);
  sweep();
  responder.reset();
  state.reset();
}

void Server::Loop::refresh() {
  if (server->generation_.load(std::memory_order_acquire) == generation) return;
  state = server->current(generation);
}

void Server::Loop::setListening(bool on) {
  for (std::size_t i = 0; i < listenFds.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenerTagBase + i;
    epoll_ctl(epoll.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFds[i].get(), &event);
  }
  listenersPaused = !on;
}

// The idlest connection (of `sameAddress` only, if given) is closed to make
// room: of those with nothing under way, by evictionTier, then the one quiet
// the longest. False if every connection is busy.
bool Server::Loop::makeRoom(const std::string* sameAddress) {
  while (true) {
    Connection* idlest = nullptr;
    for (Connection& connection : connections) {
      if (connection.dead || !connection.quiet()) continue;
      if (sameAddress != nullptr && connection.slot.key() != *sameAddress) continue;
      int tier = connection.evictionTier(now);
      int idlestTier = idlest != nullptr ? idlest->evictionTier(now) : 0;
      if (idlest == nullptr || tier < idlestTier ||
          (tier == idlestTier && connection.lastActivity < idlest->lastActivity)) {
        idlest = &connection;
      }
    }
    if (idlest == nullptr) return false;
    // Accepted in the same burst, its hello may wait unread: then it is
    // not silent.
    char byte = 0;
    if (!idlest->heardFrom && ::recv(idlest->fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      idlest->heardFrom = true;
      idlest->lastActivity = now;
      continue;
    }
    close(*idlest);
    return true;
  }
}

void Server::Loop::acceptConnections(int listener) {
  for (std::size_t n = 0; n < kAcceptsPerTurn; ++n) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    Fd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                    SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      // Out of descriptors or memory: the listener would stay readable and
      // spin the loop; wait for the next tick instead.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        setListening(false);
      }
      return;
    }
    std::string key = addressKey(peer);
    // Closed at once if its address has its share busy, or every slot is.
    if (!server->addressCounts_->Acquire(key) &&
        !(makeRoom(&key) && server->addressCounts_->Acquire(key))) {
      continue;
    }
    if (liveConnections >= maxConnections && !makeRoom(nullptr)) {
      server->addressCounts_->Release(key);
      continue;
    }
    Connection& connection = connections.emplace_back(server->addressCounts_.get(), key);
    connection.self = std::prev(connections.end());
    ++liveConnections;
    connection.fd = std::move(fd);
    connection.acceptedAt = connection.lastActivity = connection.lastAnsweredAt = now;
    connection.acceptedWith = state->tls;
    if (connection.acceptedWith) {
      connection.ssl.reset(SSL_new(connection.acceptedWith.get()));
      if (!connection.ssl || SSL_set_fd(connection.ssl.get(), connection.fd.get()) != 1) {
        ERR_clear_error();
        close(connection);
        continue;
      }
      SSL_set_accept_state(connection.ssl.get());
    } else {
      connection.phase = Phase::kSniff;
      connection.requestDeadline = now + limits::kHttp1RequestTimeoutMs;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &connection;
    connection.interest = EPOLLIN;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, connection.fd.get(), &event) != 0) close(connection);
  }
}

void Server::Loop::service(Connection& connection) {
  if (connection.phase == Phase::kHandshake) {
    handshake(connection);
    if (connection.dead || connection.phase == Phase::kHandshake) return;
  }
  readInput(connection);
  if (connection.dead) return;
  pump(connection);
  if (!flush(connection)) return;
  // All output taken makes room for answers still buffered (pipelined
  // requests): no event would come for them. A few rounds now, the rest on
  // the next turn, so that one connection cannot hold the loop.
  bool answersLeft = false;
  for (int round = 0; connection.queued() == 0 && !connection.closing; ++round) {
    if (round == kAnswerRoundsPerTurn) {
      answersLeft = true;
      runAgain(connection);
      break;
    }
    pump(connection);
    if (connection.queued() == 0) break;
    if (!flush(connection)) return;
  }
  if (connection.queued() == 0 && !answersLeft) {
    if (connection.phase == Phase::kLinger && connection.peerClosed) {
      close(connection);
      return;
    }
    if (connection.closing && connection.phase != Phase::kLinger) {
      startLinger(connection);
      if (connection.dead) return;
    } else if (connection.peerClosed && connection.phase != Phase::kLinger) {
      // The client is done sending and everything it asked is answered.
      close(connection);
      return;
    }
  }
  updateInterest(connection);
}

void Server::Loop::handshake(Connection& connection) {
  ERR_clear_error();
  int result = SSL_do_handshake(connection.ssl.get());
  if (!connection.heardFrom && SSL_in_before(connection.ssl.get()) == 0) {
    connection.heardFrom = true;
    connection.lastActivity = now;
  }
  if (result == 1) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(connection.ssl.get(), &protocol, &length);
    startProtocol(connection,
                  std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2");
    return;
  }
  switch (SSL_get_error(connection.ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
      connection.sslWantsWrite = false;
      updateInterest(connection);
      return;
    case SSL_ERROR_WANT_WRITE:
      connection.sslWantsWrite = true;
      updateInterest(connection);
      return;
    default:
      ERR_clear_error();
      close(connection);
  }
}

void Server::Loop::startProtocol(Connection& connection, bool http2) {
  connection.sslWantsWrite = false;
  connection.lastActivity = now;
  if (http2) {
    connection.phase = Phase::kHttp2;
    connection.http2 = std::make_unique<Http2Session>(*responder);
  } else {
    connection.phase = Phase::kHttp1;
    connection.http1 = std::make_unique<Http1Connection>(*responder);
    connection.requestDeadline = now + limits::kHttp1RequestTimeoutMs;
    if (draining) connection.http1->Shutdown();
  }
}

void Server::Loop::readInput(Connection& connection) {
  char buffer[kReadChunkBytes];
  std::size_t budget = limits::kReadBytesPerTurn;
  connection.tlsBuffered = false;
  while (budget > 0 && !connection.peerClosed && !connection.dead) {
    if (connection.queued() >= limits::kMaxQueuedOutputBytes) break;
    if (connection.phase == Phase::kHttp1 && !connection.http1->WantsInput()) break;
    if (connection.phase == Phase::kHttp2 && connection.closing) break;
    ssize_t n = 0;
    if (connection.ssl) {
      ERR_clear_error();
      int got = SSL_read(connection.ssl.get(), buffer, static_cast<int>(sizeof buffer));
      if (got <= 0) {
        int error = SSL_get_error(connection.ssl.get(), got);
        // The socket is drained; a record that OpenSSL holds in part is
        // completed by bytes still to come, which raise an event.
        if (error == SSL_ERROR_WANT_READ) return;
        if (error == SSL_ERROR_WANT_WRITE) {
          connection.sslWantsWrite = true;
          return;
        }
        ERR_clear_error();
        connection.peerClosed = true;  // close_notify, the end of the stream or an error
        return;
      }
      n = got;
    } else {
      n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        connection.peerClosed = true;
        return;
      }
    }
    connection.lastActivity = now;
    connection.heardFrom = true;
    connection.readThisTick = true;
    budget -= std::min(budget, static_cast<std::size_t>(n));
    feed(connection, std::string_view(buffer, static_cast<std::size_t>(n)));
    // Nothing left in OpenSSL, or a short read: the socket had no more. The
    // epoll set is level-triggered, so bytes arriving later raise an event:
    // the read that would only have said EAGAIN is saved (a third of the
    // reads of HTTP/1.1 requests).
    bool drained = connection.ssl ? SSL_has_pending(connection.ssl.get()) == 0
                                  : static_cast<std::size_t>(n) < sizeof buffer;
    if (drained) return;
  }
  if (connection.ssl && !connection.dead && SSL_has_pending(connection.ssl.get()) != 0) {
    connection.tlsBuffered = true;
  }
}

void Server::Loop::feed(Connection& connection, std::string_view bytes) {
  switch (connection.phase) {
    case Phase::kHandshake:
      return;
    case Phase::kSniff: {
      connection.sniffed.append(bytes);
      std::string_view sniffed = connection.sniffed;
      std::size_t n = std::min(sniffed.size(), kHttp2Preface.size());
      if (sniffed.substr(0, n) == kHttp2Preface.substr(0, n) && n < kHttp2Preface.size()) return;
      std::string first = std::move(connection.sniffed);
      connection.sniffed.clear();
      startProtocol(connection, sniffed.substr(0, n) == kHttp2Preface);
      feed(connection, first);
      return;
    }
    case Phase::kHttp1:
      connection.http1->Receive(bytes);
      return;
    case Phase::kHttp2:
      if (!connection.http2->Receive(bytes, now)) connection.closing = true;
      return;
    case Phase::kLinger:
      connection.lingered += bytes.size();
      if (connection.lingered > limits::kLingerBytes) close(connection);
      return;
  }
}

// Takes answers from the protocol into `out` while it has room.
void Server::Loop::pump(Connection& connection) {
  std::uint64_t answered = 0;
  if (connection.phase == Phase::kHttp1) {
    Http1Connection& http1 = *connection.http1;
    http1.Send(connection.out, limits::kMaxQueuedOutputBytes + connection.outStart);
    answered = http1.Answered();
    if (http1.Closing()) connection.closing = true;
  } else if (connection.phase == Phase::kHttp2) {
    Http2Session& http2 = *connection.http2;
    http2.Send(connection.out, limits::kMaxQueuedOutputBytes + connection.outStart);
    answered = http2.Answered();
    if (http2.Finished()) connection.closing = true;
  } else {
    return;
  }
  if (answered != connection.answeredSeen) {
    connection.answeredSeen = answered;
    connection.lastAnsweredAt = now;
    connection.requestDeadline = now + limits::kHttp1RequestTimeoutMs;
  }
}

// Writes what is queued; false if the connection was closed on an error.
bool Server::Loop::flush(Connection& connection) {
  while (connection.queued() > 0) {
    const char* data = connection.out.data() + connection.outStart;
    std::size_t length = connection.queued();
    ssize_t n = 0;
    if (connection.ssl) {
      ERR_clear_error();
      int wrote = SSL_write(connection.ssl.get(), data, static_cast<int>(length));
      if (wrote <= 0) {
        int error = SSL_get_error(connection.ssl.get(), wrote);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
        ERR_clear_error();
        close(connection);
        return false;
      }
      n = wrote;
    } else {
      n = ::send(connection.fd.get(), data, length, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n < 0) {
        close(connection);
        return false;
      }
    }
    connection.outStart += static_cast<std::size_t>(n);
  }
  if (connection.outStart == connection.out.size()) {
    connection.out.clear();
    connection.outStart = 0;
  } else if (connection.outStart > limits::kMaxQueuedOutputBytes) {
    connection.out.erase(0, connection.outStart);
    connection.outStart = 0;
  }
  return true;
}

// The last answer is out: end our side and drop what still comes, so that
// closing with unread input does not reset the connection under the answer.
void Server::Loop::startLinger(Connection& connection) {
  if (connection.peerClosed) {
    close(connection);
    return;
  }
  if (connection.ssl) {
    ERR_clear_error();
    SSL_shutdown(connection.ssl.get());
    ERR_clear_error();
  }
  ::shutdown(connection.fd.get(), SHUT_WR);
  connection.phase = Phase::kLinger;
  connection.lingerUntil = now + limits::kLingerTimeoutMs;
  connection.http1.reset();
  connection.http2.reset();
}

void Server::Loop::updateInterest(Connection& connection) {
  if (connection.dead) return;
  std::uint32_t interest = 0;
  bool blocked = connection.queued() >= limits::kMaxQueuedOutputBytes ||
                 (connection.phase == Phase::kHttp1 && !connection.http1->WantsInput()) ||
                 (connection.phase == Phase::kHttp2 && connection.closing);
  if (!connection.peerClosed && !blocked) interest |= EPOLLIN;
  if (connection.queued() > 0 || connection.sslWantsWrite) interest |= EPOLLOUT;
  // Input wanted again, and some of it is in OpenSSL's hands already.
  if ((interest & EPOLLIN) != 0 && connection.tlsBuffered) runAgain(connection);
  if (interest == connection.interest) return;
  epoll_event event{};
  event.events = interest;
  event.data.ptr = &connection;
  epoll_ctl(epoll.get(), EPOLL_CTL_MOD, connection.fd.get(), &event);
  connection.interest = interest;
}

void Server::Loop::runAgain(Connection& connection) {
  if (std::find(readyAgain.begin(), readyAgain.end(), &connection) == readyAgain.end()) {
    readyAgain.push_back(&connection);
  }
}

void Server::Loop::close(Connection& connection) {
  if (connection.dead) return;
  connection.dead = true;
  --liveConnections;
  connection.slot.Release();
  // Closing the descriptor takes it out of the epoll set.
  connection.ssl.reset();
  connection.fd.reset();
}

void Server::Loop::sweep() {
  std::erase_if(readyAgain, [](const Connection* connection) { return connection->dead; });
  for (auto it = connections.begin(); it != connections.end();) {
    it = it->dead ? connections.erase(it) : std::next(it);
  }
}

void Server::Loop::onTick() {
  nextTick = now + (draining ? 100 : 1000);
  if (listenersPaused && !draining) setListening(true);
  responder->SetDate(HttpDate(::time(nullptr)));
  for (Connection& connection : connections) {
    if (connection.dead) continue;
    bool cut = false;
    switch (connection.phase) {
      case Phase::kHandshake:
        cut = now - connection.acceptedAt >= limits::kHandshakeTimeoutMs;
        break;
      case Phase::kSniff:
      case Phase::kHttp1:
        cut = now >= connection.requestDeadline;
        break;
      case Phase::kHttp2:
        if (!connection.closing && !connection.http2->HasOpenStreams() &&
            now - connection.lastActivity >= limits::kHttp2IdleTimeoutMs) {
          connection.http2->Shutdown();
          connection.closing = true;
          service(connection);
        }
        break;
      case Phase::kLinger:
        cut = now >= connection.lingerUntil;
        break;
    }
    if (now - connection.lastAnsweredAt >= limits::kUnansweredTimeoutMs) cut = true;
    if (draining && !connection.dead) {
      bool quiet = connection.quiet() && !connection.readThisTick;
      connection.quietTicks = quiet ? connection.quietTicks + 1 : 0;
      if (connection.quietTicks >= 2) cut = true;
      if (now >= drainDeadline) {
        cut = true;
        cutAtDeadline = true;
      }
    }
    connection.readThisTick = false;
    if (cut) close(connection);
  }
}

void Server::Loop::beginDrain() {
  draining = true;
  drainDeadline = nowMs() + limits::kDrainTimeoutMs;
  if (!listenersPaused) setListening(false);
  listenFds.clear();
  // HTTP/2 connections get GOAWAY; HTTP/1.1 ones lose keep-alive.
  for (Connection& connection : connections) {
    if (connection.dead) continue;
    if (connection.phase == Phase::kHttp2) connection.http2->Shutdown();
    if (connection.phase == Phase::kHttp1) connection.http1->Shutdown();
    if (connection.phase == Phase::kHttp1 || connection.phase == Phase::kHttp2) {
      service(connection);
    }
  }
  // Quiet connections are cut on the next ticks, 100 ms apart.
  nextTick = nowMs() + 100;
}

bool HostLacksAddress(int error) { return error == EADDRNOTAVAIL || error == EAFNOSUPPORT; }

Server::Server() = default;

Server::~Server() { Stop(); }

geotrace::Result<std::unique_ptr<Server>> Server::Start(const ServerSettings& settings,
                                                        ServingState state) {
  auto fail = [](geotrace::Error error) {
    return geotrace::Result<std::unique_ptr<Server>>{nullptr, std::move(error)};
  };
  std::unique_ptr<Server> server(new Server());
  server->state_ = std::make_shared<const ServingState>(std::move(state));
  server->generation_ = 1;
  server->addressCounts_ = std::make_unique<AddressCounts>(settings.maxConnectionsPerAddress);

  for (unsigned i = 0; i < settings.threads; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->server = server.get();
    loop->index = i;
    loop->maxConnections = settings.maxConnectionsPerLoop;
    loop->logRequests = settings.logRequests;
    loop->handler = settings.handler;
    loop->epoll = Fd(epoll_create1(EPOLL_CLOEXEC));
    loop->wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!loop->epoll || !loop->wake) {
      return fail(
          geotrace::Error(std::string("cannot start an event loop: ") + std::strerror(errno)));
    }
    server->loops_.push_back(std::move(loop));
  }
  if (settings.listen.size() > kMaxListeners) {
    return fail(
        geotrace::Error("at most " + std::to_string(kMaxListeners) + " --listen addresses"));
  }
  // A localhost:PORT form serves the loopback addresses the host has; the
  // port its first bound address got (for PORT 0) is the others' too.
  std::map<std::string, std::uint16_t> formPorts;
  std::map<std::string, std::string> formLeftOut;  // form: why nothing of it is there
  for (const ListenAddress& listen : settings.listen) {
    sockaddr_storage address = listen.address;
    if (auto port = formPorts.find(listen.form); !listen.form.empty() && port != formPorts.end()) {
      setPort(address, port->second);
    }
    std::string text = SocketAddressText(address);
    bool leftOut = false;
    for (auto& loop : server->loops_) {
      int failure = 0;
      auto fd = listenSocket(address, listen.length, text, failure);
      if (fd.error && !listen.form.empty() && &loop == &server->loops_.front() &&
          HostLacksAddress(failure)) {
        const std::string why =
            fd.error.message().substr(("cannot listen on " + text + ": ").size());
        server->leftOut_.push_back(text + " left out of " + listen.form + ": " +
                                   (address.ss_family == AF_INET6 ? "IPv6" : "IPv4") +
                                   " is disabled or absent on this host (" + why + ")");
        formLeftOut[listen.form] +=
            (formLeftOut[listen.form].empty() ? "" : "; ") + fd.error.message();
        leftOut = true;
        break;
      }
      if (fd.error) return fail(fd.error);
      if (&loop == &server->loops_.front()) {
        // A port of 0 is chosen by the first bind; the other loops share it.
        socklen_t length = sizeof address;
        ::getsockname(fd.value.get(), reinterpret_cast<sockaddr*>(&address), &length);
        text = SocketAddressText(address);
        if (!listen.form.empty()) formPorts.emplace(listen.form, portOf(address));
      }
      loop->listenFds.push_back(std::move(fd.value));
    }
    if (!leftOut) server->addresses_.push_back(text);
  }
  for (const auto& [form, why] : formLeftOut) {
    if (!formPorts.contains(form)) {
      return fail(geotrace::Error("cannot listen on " + form +
                                  ": this host has neither loopback address (" + why + ")"));
    }
  }

  std::latch ready(static_cast<std::ptrdiff_t>(server->loops_.size()));
  for (auto& loop : server->loops_) {
    Loop* each = loop.get();
    each->thread = std::thread([each, &ready] { each->run(ready); });
  }
  ready.wait();
  return {std::move(server), {}};
}

std::shared_ptr<const ServingState> Server::current(std::uint64_t& generation) const {
  std::lock_guard lock(stateMutex_);
  generation = generation_.load(std::memory_order_relaxed);
  return state_;
}

namespace {

void wakeUp(const Fd& wake) {
  std::uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
}

}  // namespace

void Server::Publish(ServingState state) {
  auto next = std::make_shared<const ServingState>(std::move(state));
  {
    std::lock_guard lock(stateMutex_);
    state_.swap(next);
    generation_.fetch_add(1, std::memory_order_release);
  }
  next.reset();  // the state before, unless a loop still holds it
  for (auto& loop : loops_) wakeUp(loop->wake);
}

bool Server::Stop() {
  if (stopped_) return clean_;
  stopped_ = true;
  for (auto& loop : loops_) {
    if (!loop->thread.joinable()) continue;
    loop->stopRequested.store(true, std::memory_order_release);
    wakeUp(loop->wake);
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
    if (loop->cutAtDeadline) clean_ = false;
  }
  return clean_;
}

}  // namespace geod
