#include "cmd/geod/connection.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

namespace geod {

AdmissionCandidate Connection::progress() const {
  if (!heardFrom) return {Progress::kSilent, acceptedAt};
  if (queued() != 0) return {Progress::kAnswering, lastActivity};
  // Until its first answer a connection is still opening, from accept:
  // handshake, (HTTP/2) preface and first request share the grace.
  AdmissionCandidate idle = answeredSeen == 0 ? AdmissionCandidate{Progress::kOpening, acceptedAt}
                                              : AdmissionCandidate{Progress::kIdle, lastActivity};
  switch (phase) {
    case Phase::kHandshake:
    case Phase::kSniff:
      return {Progress::kOpening, acceptedAt};
    case Phase::kHttp1:
      // Complete requests are answered as they are read: what the
      // connection still holds is a head under way.
      return http1->Idle() ? idle : AdmissionCandidate{Progress::kOpening, headSince};
    case Phase::kHttp2:
      if (http2->Answering()) return {Progress::kAnswering, lastActivity};
      if (http2->HasUnfinishedRequest()) return {Progress::kOpening, headSince};
      return idle;
    case Phase::kLinger:
      return {Progress::kIdle, lastActivity};
  }
  return {Progress::kIdle, lastActivity};
}

IoResult ReadSome(Connection& connection, char* buffer, std::size_t size) {
  if (!connection.ssl) {
    ssize_t n = ::recv(connection.fd.get(), buffer, size, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {IoResult::kWouldBlock};
    if (n <= 0) return {IoResult::kEnded};
    return {IoResult::kDone, static_cast<std::size_t>(n)};
  }
  ERR_clear_error();
  int got = SSL_read(connection.ssl.get(), buffer, static_cast<int>(size));
  if (got > 0) return {IoResult::kDone, static_cast<std::size_t>(got)};
  switch (SSL_get_error(connection.ssl.get(), got)) {
    case SSL_ERROR_WANT_READ:
      return {IoResult::kWouldBlock};
    case SSL_ERROR_WANT_WRITE:
      return {IoResult::kWantWrite};
    default:
      // close_notify, the end of the stream or an error.
      ERR_clear_error();
      return {IoResult::kEnded};
  }
}

IoResult WriteSome(Connection& connection, const char* data, std::size_t size) {
  if (!connection.ssl) {
    ssize_t n = ::send(connection.fd.get(), data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {IoResult::kWouldBlock};
    if (n < 0) return {IoResult::kEnded};
    return {IoResult::kDone, static_cast<std::size_t>(n)};
  }
  ERR_clear_error();
  int wrote = SSL_write(connection.ssl.get(), data, static_cast<int>(size));
  if (wrote > 0) return {IoResult::kDone, static_cast<std::size_t>(wrote)};
  int error = SSL_get_error(connection.ssl.get(), wrote);
  if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
    return {IoResult::kWouldBlock};
  }
  ERR_clear_error();
  return {IoResult::kEnded};
}

namespace {

void countKeyUpdates(int writing, int, int contentType, const void* message, std::size_t length,
                     SSL*, void* argument) {
  if (writing != 0 || contentType != SSL3_RT_HANDSHAKE || length == 0) return;
  if (static_cast<const unsigned char*>(message)[0] != SSL3_MT_KEY_UPDATE) return;
  ++static_cast<Connection*>(argument)->keyUpdatesSeen;
}

}  // namespace

void WatchTls(Connection& connection) {
  SSL* ssl = connection.ssl.get();
  SSL_set_msg_callback(ssl, countKeyUpdates);
  SSL_set_msg_callback_arg(ssl, &connection);
  // Without it, a read goes on through records without plaintext for as
  // long as the socket has more: a KeyUpdate flood held its loop there.
  SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
}

}  // namespace geod
