// A hostile TLS 1.3 client for the tests: a connection that sends KeyUpdate
// messages asking for an update in return, at a given rate or as fast as it
// can, reading what comes back or not; when the service closes it, the next
// connection goes on, until the time is up. Prints one line:
//   sent N key updates on C connections in S s; closed by the service: K
//
//   key_update_flood HOST PORT RATE SECONDS read|noread
// RATE 0: as fast as possible.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

double nowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The service has closed its side (or reset the connection).
bool peerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// One connection's flood until the service closes it (1) or `deadline`
// passes (0); -1 if it could not be opened. `sent` counts across calls.
int floodOne(const sockaddr_in& address, SSL_CTX* ctx, double rate, double start, double deadline,
             bool reading, long& sent) {
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return -1;
  // Writes block at most 100 ms and reads 1 s, so that a service that has
  // stopped reading or answering does not hold the flood past its time.
  timeval sendTimeout{0, 100'000};
  timeval receiveTimeout{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), sock.get());
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    return -1;
  }

  bool closed = false;
  bool blocked = false;  // an update written in part, to be finished first
  char buffer[16384];
  // 1: the update is out; 0: the socket is full; -1: the connection ended.
  auto push = [&ssl]() {
    int result = SSL_do_handshake(ssl.get());
    if (result == 1) return 1;
    int error = SSL_get_error(ssl.get(), result);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? 0 : -1;
  };
  while (!closed && nowSeconds() < deadline) {
    // At RATE, the updates due by now; as fast as possible, a batch of 64.
    double elapsed = nowSeconds() - start;
    long due = rate > 0 ? static_cast<long>(elapsed * rate) - sent : 64;
    if (due <= 0 && !blocked) {
      ::usleep(200);
      continue;
    }
    for (long i = 0; i < due || blocked; ++i) {
      if (!blocked && SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED) != 1) {
        closed = true;
        break;
      }
      int pushed = push();
      blocked = pushed == 0;
      if (pushed < 0) closed = true;
      if (pushed <= 0) break;
      ++sent;
    }
    if (peerClosed(sock.get())) closed = true;
    while (reading && !closed) {
      // What came back (the service's own KeyUpdates), without waiting.
      pollfd p{sock.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
      int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n > 0) continue;
      int error = SSL_get_error(ssl.get(), n);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) closed = true;
      break;
    }
  }
  ERR_clear_error();
  return closed ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: key_update_flood HOST PORT RATE SECONDS read|noread\n");
    return 2;
  }
  const char* host = argv[1];
  int port = std::atoi(argv[2]);
  double rate = std::atof(argv[3]);
  double seconds = std::atof(argv[4]);
  bool reading = std::strcmp(argv[5], "read") == 0;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    std::fprintf(stderr, "key_update_flood: not an IPv4 address: %s\n", host);
    return 2;
  }
  // A write to a connection the service has closed is an outcome, not a death.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  // The attacker does not care whom it talks to.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn - 1);
  // A read returns once the service's KeyUpdates are processed, rather than
  // waiting on for data that never comes.
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  long sent = 0;
  int connections = 0;
  int closedByService = 0;
  double start = nowSeconds();
  double deadline = start + seconds;
  while (nowSeconds() < deadline) {
    int outcome = floodOne(address, ctx.get(), rate, start, deadline, reading, sent);
    if (outcome < 0) {
      ::usleep(10'000);  // refused: try again shortly
      continue;
    }
    ++connections;
    closedByService += outcome;
  }
  std::printf("sent %ld key updates on %d connections in %.2f s; closed by the service: %d\n", sent,
              connections, nowSeconds() - start, closedByService);
  return 0;
}
