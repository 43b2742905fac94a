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
  Connection(AddressCounts* counts, std::string key, unsigned loop)
      : slot(counts, std::move(key), loop) {}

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
  // HTTP/1.1: the bytes the kernel still held for the client when the
  // deadline last passed with answers not yet taken (see Server::Loop).
  int unsentAtDeadline = -1;
  std::uint64_t lingerUntil = 0;
  std::uint64_t answeredSeen = 0;
  // When the request head under way began (HTTP/1.1: its first byte, or
  // accept for the first one; HTTP/2: accept, or when a stream's request
  // began while none was unfinished).
  std::uint64_t headSince = 0;
  // KeyUpdate messages received (counted by OpenSSL's message callback
  // during a read), charged against the budget once the read returns.
  std::uint32_t keyUpdatesSeen = 0;
  double keyUpdateBudget = 0;
  std::uint64_t keyUpdateBudgetAt = 0;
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
  bool unfinishedHttp2Request = false;
  int quietTicks = 0;
  std::list<Connection>::iterator self;

  std::size_t queued() const { return out.size() - outStart; }

  // How far it has come, for admission (see admission.h).
  AdmissionCandidate progress() const;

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

/// One read or write of a connection's TLS or plain socket.
struct IoResult {
  enum Kind {
    kDone,        // `bytes` moved (a read: > 0)
    kWouldBlock,  // nothing now; an event will come
    kWantWrite,   // TLS must write before it reads on
    kEnded,       // the client closed (or the connection failed)
  };
  Kind kind = kDone;
  std::size_t bytes = 0;
};

/// Reads plaintext into `buffer`; TLS records that carry none (a KeyUpdate,
/// a session ticket) are processed as far as OpenSSL holds them and end
/// the read with kWouldBlock, so that one read does bounded work.
IoResult ReadSome(Connection& connection, char* buffer, std::size_t size);
/// Writes from `data`; kWouldBlock when the socket takes no more now.
IoResult WriteSome(Connection& connection, const char* data, std::size_t size);
/// Makes the connection's TLS count the KeyUpdate messages it receives
/// (into keyUpdatesSeen) and return from a read after each record that
/// holds no plaintext, instead of reading on for as long as input comes.
void WatchTls(Connection& connection);

}  // namespace geod
