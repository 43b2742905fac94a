#include "cmd/geod/server.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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
#include <mutex>
#include <string_view>
#include <thread>

#include "cmd/geod/access_log.h"
#include "cmd/geod/admission.h"
#include "cmd/geod/connection.h"
#include "cmd/geod/fd.h"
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
  // A connection is handed over once its first bytes are in (a TLS hello
  // or a request), or after kDeferAcceptSeconds without any: a socket that
  // sends nothing takes no slot until then, and the handshake timeout
  // counts from the accept.
  int defer = limits::kDeferAcceptSeconds;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer) != 0) {
    return fail("TCP_DEFER_ACCEPT");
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
// Freed heap is handed back to the system (malloc_trim) once this many
// connections have gone since the last time: a burst of thousands left
// tens of MiB resident otherwise.
constexpr std::size_t kTrimAfterConnectionsGone = 256;

void wakeUp(const Fd& wake) {
  std::uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
}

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
  std::size_t peakSinceTrim = 0;      // liveConnections at most since the last trim
  std::uint64_t keyUpdateCloses = 0;  // over the KeyUpdate budget, since the last tick
  // makeRoom's working set, kept to spare an allocation per eviction.
  std::vector<AdmissionCandidate> candidates;
  std::vector<Connection*> candidateConnections;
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
  // Addresses that another loop has let in beyond their cap: each asks
  // for one of their connections here to be closed.
  std::mutex roomMutex;
  std::vector<std::string> roomAsked;

  void run(std::latch& ready);
  void start();
  void turn(const epoll_event* events, int count);
  void refresh();
  void onTick();
  bool timedOut(Connection& connection);
  bool stillTakingAnswers(Connection& connection);
  void beginDrain();
  void setListening(bool on);
  void acceptConnections(int listener);
  bool admit(Fd fd, const sockaddr_storage& peer);
  bool makeRoom(const std::string* sameAddress, VictimRule rule = VictimRule::kAny);
  bool takeAddressSlot(const std::string& key);
  void askToMakeRoom(const std::string& key);
  void makeRoomAsked();
  bool chargeKeyUpdates(Connection& connection);
  void trimMemory();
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
  start();
  ready.count_down();
  epoll_event events[64];
  while (true) {
    if (stopRequested.load(std::memory_order_acquire) && !draining) beginDrain();
    if (draining && liveConnections == 0) break;
    now = nowMs();
    int timeout = nextTick > now ? static_cast<int>(nextTick - now) : 0;
    if (!readyAgain.empty()) timeout = 0;
    int count = epoll_wait(epoll.get(), events, static_cast<int>(std::size(events)), timeout);
    turn(events, count);
  }
  for (Connection& connection : connections) close(connection);
  sweep();
  responder.reset();
  state.reset();
}

void Server::Loop::start() {
  now = nowMs();
  refresh();
  AnswerObserver observer;
  if (logRequests) observer = LogAnswer;
  // The loop's state keeps the data alive for the whole turn that answers
  // with it: it is only replaced between two turns.
  responder = std::make_unique<Responder>(
      [this](const Request& request) {
        if (handler) return handler(request, *state);
        return Route(request, state->database.get());
      },
      std::move(observer));
  responder->SetDate(HttpDate(::time(nullptr)));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event);
  setListening(true);
  nextTick = now + 1000;
}

// One turn: the connections with events, then the listeners (a client's
// first bytes, read before new connections are accepted, keep it from being
// taken for a silent one when a connection must make room), then the work
// that no event announces, then the timers.
void Server::Loop::turn(const epoll_event* events, int count) {
  now = nowMs();
  refresh();
  for (int i = 0; i < count; ++i) {
    std::uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag) {
      std::uint64_t value = 0;
      (void)!::read(wake.get(), &value, sizeof value);
      makeRoomAsked();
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

// Closes the connection (of `sameAddress` only, if given) that has shown
// the least progress (admission.h); false if none may go.
bool Server::Loop::makeRoom(const std::string* sameAddress, VictimRule rule) {
  while (true) {
    candidates.clear();
    candidateConnections.clear();
    for (Connection& connection : connections) {
      if (connection.dead) continue;
      if (sameAddress != nullptr && connection.slot.key() != *sameAddress) continue;
      candidates.push_back(connection.progress());
      candidateConnections.push_back(&connection);
    }
    auto victim = ChooseVictim(candidates, now, rule);
    if (!victim) return false;
    Connection& chosen = *candidateConnections[*victim];
    // Accepted in the same burst, its hello may wait unread: then it is
    // not silent.
    char byte = 0;
    if (!chosen.heardFrom && ::recv(chosen.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      chosen.heardFrom = true;
      chosen.lastActivity = now;
      continue;
    }
    close(chosen);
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
    if (!admit(std::move(fd), peer)) continue;
  }
}

// A slot of its address for a newcomer on this loop. At the address's cap,
// one of its connections makes room: here if one is past its grace, else on
// the loop holding most of them (asked, while the newcomer borrows a slot),
// else here after all.
bool Server::Loop::takeAddressSlot(const std::string& key) {
  AddressCounts& counts = *server->addressCounts_;
  if (counts.Acquire(key, index)) return true;
  if (makeRoom(&key, VictimRule::kPastGraceOnly) && counts.Acquire(key, index)) return true;
  if (auto holder = counts.Borrow(key, index)) {
    if (*holder != index) server->loops_[*holder]->askToMakeRoom(key);
    return true;
  }
  return makeRoom(&key) && counts.Acquire(key, index);
}

void Server::Loop::askToMakeRoom(const std::string& key) {
  {
    std::lock_guard lock(roomMutex);
    roomAsked.push_back(key);
  }
  wakeUp(wake);
}

void Server::Loop::makeRoomAsked() {
  std::vector<std::string> asked;
  {
    std::lock_guard lock(roomMutex);
    asked.swap(roomAsked);
  }
  // A connection of the address may have ended since it asked.
  for (const std::string& key : asked) {
    if (server->addressCounts_->AboveCap(key)) makeRoom(&key);
  }
}

// A new connection gets a slot, if need be the slot of one that has shown
// less progress, of its own address first when that has its share; else it
// is closed at once. True if it was taken into the loop.
bool Server::Loop::admit(Fd fd, const sockaddr_storage& peer) {
  std::string key = addressKey(peer);
  if (!takeAddressSlot(key)) return false;
  if (liveConnections >= maxConnections && !makeRoom(nullptr)) {
    server->addressCounts_->Release(key, index);
    return false;
  }
  Connection& connection = connections.emplace_back(server->addressCounts_.get(), key, index);
  connection.self = std::prev(connections.end());
  ++liveConnections;
  peakSinceTrim = std::max(peakSinceTrim, liveConnections);
  connection.fd = std::move(fd);
  connection.acceptedAt = connection.lastActivity = connection.lastAnsweredAt = now;
  connection.headSince = now;
  connection.keyUpdateBudget = limits::kKeyUpdateBurst;
  connection.keyUpdateBudgetAt = now;
  connection.acceptedWith = state->tls;
  if (connection.acceptedWith) {
    connection.ssl.reset(SSL_new(connection.acceptedWith.get()));
    if (!connection.ssl || SSL_set_fd(connection.ssl.get(), connection.fd.get()) != 1) {
      ERR_clear_error();
      close(connection);
      return false;
    }
    SSL_set_accept_state(connection.ssl.get());
    WatchTls(connection);
  } else {
    connection.phase = Phase::kSniff;
    connection.requestDeadline = now + limits::kHttp1RequestTimeoutMs;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &connection;
  connection.interest = EPOLLIN;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, connection.fd.get(), &event) != 0) {
    close(connection);
    return false;
  }
  return true;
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

// Reads within the turn's budgets of bytes and of TLS reads, feeding the
// protocol as it goes.
void Server::Loop::readInput(Connection& connection) {
  char buffer[kReadChunkBytes];
  std::size_t budget = limits::kReadBytesPerTurn;
  connection.tlsBuffered = false;
  connection.sslWantsWrite = false;
  for (std::size_t reads = 0; reads < limits::kTlsReadsPerTurn && budget > 0; ++reads) {
    if (connection.peerClosed || connection.dead) return;
    if (connection.queued() >= limits::kMaxQueuedOutputBytes) break;
    if (connection.phase == Phase::kHttp1 && !connection.http1->WantsInput()) break;
    if (connection.phase == Phase::kHttp2 && connection.closing) break;
    IoResult got = ReadSome(connection, buffer, sizeof buffer);
    if (connection.keyUpdatesSeen != 0 && !chargeKeyUpdates(connection)) return;
    // The socket is drained (or OpenSSL has processed what it had read
    // ahead); a record held in part is completed by bytes still to come,
    // which raise an event.
    if (got.kind == IoResult::kWouldBlock) return;
    if (got.kind == IoResult::kWantWrite) {
      connection.sslWantsWrite = true;
      return;
    }
    if (got.kind == IoResult::kEnded) {
      connection.peerClosed = true;
      return;
    }
    connection.lastActivity = now;
    connection.heardFrom = true;
    connection.readThisTick = true;
    budget -= std::min(budget, got.bytes);
    feed(connection, std::string_view(buffer, got.bytes));
    // Nothing left in OpenSSL, or a short read: the socket had no more. The
    // epoll set is level-triggered, so bytes arriving later raise an event:
    // the read that would only have said EAGAIN is saved (a third of the
    // reads of HTTP/1.1 requests).
    bool drained =
        connection.ssl ? SSL_has_pending(connection.ssl.get()) == 0 : got.bytes < sizeof buffer;
    if (drained) return;
  }
  if (connection.ssl && !connection.dead && SSL_has_pending(connection.ssl.get()) != 0) {
    connection.tlsBuffered = true;
  }
}

// Charges the KeyUpdates a read has seen against the connection's budget;
// false (and the connection closed) once it is spent.
bool Server::Loop::chargeKeyUpdates(Connection& connection) {
  double refill = static_cast<double>(now - connection.keyUpdateBudgetAt) *
                  limits::kKeyUpdatesPerSecond / 1000.0;
  connection.keyUpdateBudget =
      std::min<double>(limits::kKeyUpdateBurst, connection.keyUpdateBudget + refill);
  connection.keyUpdateBudgetAt = now;
  connection.keyUpdateBudget -= connection.keyUpdatesSeen;
  connection.keyUpdatesSeen = 0;
  if (connection.keyUpdateBudget >= 0) return true;
  ++keyUpdateCloses;
  close(connection);
  return false;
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
      // The first byte of a request after an answer starts its head; the
      // first request's counts from accept, its handshake included.
      if (connection.answeredSeen != 0 && connection.http1->Idle() && connection.queued() == 0) {
        connection.headSince = now;
      }
      connection.http1->Receive(bytes);
      return;
    case Phase::kHttp2: {
      if (!connection.http2->Receive(bytes, now)) connection.closing = true;
      bool unfinished = connection.http2->HasUnfinishedRequest();
      if (unfinished && !connection.unfinishedHttp2Request && connection.answeredSeen != 0) {
        connection.headSince = now;
      }
      connection.unfinishedHttp2Request = unfinished;
      return;
    }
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
    connection.unsentAtDeadline = -1;
  }
}

// Writes what is queued; false if the connection was closed on an error.
bool Server::Loop::flush(Connection& connection) {
  while (connection.queued() > 0) {
    IoResult wrote =
        WriteSome(connection, connection.out.data() + connection.outStart, connection.queued());
    if (wrote.kind == IoResult::kWouldBlock) break;
    if (wrote.kind != IoResult::kDone) {
      close(connection);
      return false;
    }
    connection.outStart += wrote.bytes;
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
  // TLS that must write before it reads on waits for the socket to take
  // it, not for more input.
  if (!connection.peerClosed && !blocked && !connection.sslWantsWrite) interest |= EPOLLIN;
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
  if (keyUpdateCloses != 0) {
    std::string line = "geotrace-geod: closed " + std::to_string(keyUpdateCloses) +
                       " connection(s) over the KeyUpdate budget\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    keyUpdateCloses = 0;
  }
  trimMemory();
  for (Connection& connection : connections) {
    if (connection.dead) continue;
    bool cut = timedOut(connection);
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

// The timers of the connection's phase, and the bound on them all; an idle
// HTTP/2 connection gets its GOAWAY here. True when it is to be cut.
bool Server::Loop::timedOut(Connection& connection) {
  bool cut = false;
  switch (connection.phase) {
    case Phase::kHandshake:
      cut = now - connection.acceptedAt >= limits::kHandshakeTimeoutMs;
      break;
    case Phase::kSniff:
    case Phase::kHttp1:
      cut = now >= connection.requestDeadline && !stillTakingAnswers(connection);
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
  return cut || now - connection.lastAnsweredAt >= limits::kUnansweredTimeoutMs;
}

// Pipelined answers wait in the kernel's buffers (megabytes on a fast
// link) until the client reads them, and no new answer is made meanwhile: a
// client reading slowly is not a stalled request. At the deadline, answers
// still unsent give the connection another period, and then more as long as
// the client takes some of them in each.
bool Server::Loop::stillTakingAnswers(Connection& connection) {
  int unsent = 0;
  if (::ioctl(connection.fd.get(), SIOCOUTQ, &unsent) != 0) unsent = 0;
  bool taking =
      unsent > 0 && (connection.unsentAtDeadline < 0 || unsent < connection.unsentAtDeadline);
  connection.unsentAtDeadline = taking ? unsent : -1;
  if (taking) connection.requestDeadline = now + limits::kHttp1RequestTimeoutMs;
  return taking;
}

// Once many connections have gone, the heap they held is handed back:
// glibc keeps freed memory in the middle of the heap otherwise.
void Server::Loop::trimMemory() {
  if (peakSinceTrim < liveConnections + kTrimAfterConnectionsGone) return;
  malloc_trim(0);
  peakSinceTrim = liveConnections;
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
  server->addressCounts_ =
      std::make_unique<AddressCounts>(settings.maxConnectionsPerAddress, settings.threads);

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
