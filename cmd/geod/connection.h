#pragma once

// One accepted connection as its event loop keeps it: descriptor, TLS and
// protocol state, the bytes queued for it and its timers. Only the loop
// that accepted it touches it.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "cmd/geod/admission.h"
#include "cmd/geod/fd.h"
#include "cmd/geod/http1_connection.h"
#include "cmd/geod/http2_session.h"
#include "cmd/geod/tls.h"

namespace geod {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A client sends its first bytes (the TLS hello, or its request) as soon as
// it has connected; a connection that has sent nothing for this long is
// taken as silent.
inline constexpr std::uint64_t kSilentAfterMs = 1000;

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
  Connection(AddressCounts* counts, std::string key) : slot(counts, std::move(key)) {}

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

}  // namespace geod
