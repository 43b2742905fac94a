// The connection opened ahead: which base addresses it takes, which of
// libcurl's addresses it matches, and what Take hands over from real
// connects to listeners on the loopback interface.

#include "cmd/main/geo/connect_ahead.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "cmd/main/geo/settings.h"

namespace geotrace {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(EndpointOfBaseTest, TakesHttpsNamesAndIpv4AddressesWithAnOptionalPort) {
  struct Case {
    const char* base;
    std::optional<ServiceEndpoint> endpoint;
  };
  const Case cases[] = {
      {"https://host", ServiceEndpoint{"host", "443"}},
      {"HTTPS://Host.Example", ServiceEndpoint{"Host.Example", "443"}},
      {"hTTpS://geo-1.example.test", ServiceEndpoint{"geo-1.example.test", "443"}},
      {"https://host:8443", ServiceEndpoint{"host", "8443"}},
      {"https://host/", ServiceEndpoint{"host", "443"}},
      {"https://host:8443/", ServiceEndpoint{"host", "8443"}},
      {"https://127.0.0.1:65535", ServiceEndpoint{"127.0.0.1", "65535"}},
      // Refused: left to libcurl alone.
      {"http://host", std::nullopt},
      {"ftp://host", std::nullopt},
      {"https:/host", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
      {"https://user@host", std::nullopt},
      {"https://user:secret@host", std::nullopt},
      {"https://[::1]", std::nullopt},
      {"https://[::1]:443", std::nullopt},
      {"https://host/x", std::nullopt},
      {"https://host:8443/x", std::nullopt},
      {"https://host//", std::nullopt},
      {"https://host?q", std::nullopt},
      {"https://host#f", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://host:", std::nullopt},
      {"https://host:https", std::nullopt},
      {"https://host:84a3", std::nullopt},
      {"https://host:+443", std::nullopt},
      {"https://host:-1", std::nullopt},
      {"https://host:123456", std::nullopt},
      {"https://host:443:1", std::nullopt},
      {"https://ho_st", std::nullopt},
      {"https://host name", std::nullopt},
      {"https://h\xc3\xb6st", std::nullopt},
      {"https://host\n", std::nullopt},
      {"https://host\t:443", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndpointOfBase(c.base), c.endpoint) << "base \"" << c.base << "\"";
  }
  // A byte that ends a C string is a byte like any other here.
  EXPECT_EQ(EndpointOfBase(std::string_view("https://host\0x", 14)), std::nullopt);
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address V4(const char* text, uint16_t port) {
  Address a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
  a.length = sizeof(sockaddr_in);
  return a;
}

Address V6(const char* text, uint16_t port, uint32_t scope = 0) {
  Address a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
  a.length = sizeof(sockaddr_in6);
  return a;
}

Address WithLength(Address a, socklen_t length) {
  a.length = length;
  return a;
}

TEST(IsPeerOfTest, SameFamilyAddressAndPortOnly) {
  struct Case {
    const char* what;
    Address peer;
    Address address;
    bool same;
  };
  const Case cases[] = {
      {"IPv4 same", V4("192.0.2.7", 443), V4("192.0.2.7", 443), true},
      {"IPv4 other address", V4("192.0.2.7", 443), V4("192.0.2.8", 443), false},
      {"IPv4 other port", V4("192.0.2.7", 443), V4("192.0.2.7", 8443), false},
      {"IPv4 too short", V4("192.0.2.7", 443),
       WithLength(V4("192.0.2.7", 443), sizeof(sockaddr_in) - 1), false},
      {"IPv4 no length", V4("192.0.2.7", 443), WithLength(V4("192.0.2.7", 443), 0), false},
      {"IPv6 same", V6("2001:db8::7", 443), V6("2001:db8::7", 443), true},
      {"IPv6 other address", V6("2001:db8::7", 443), V6("2001:db8::8", 443), false},
      {"IPv6 other port", V6("2001:db8::7", 443), V6("2001:db8::7", 8443), false},
      {"IPv6 other scope", V6("fe80::7", 443, 2), V6("fe80::7", 443, 3), false},
      {"IPv6 too short", V6("2001:db8::7", 443),
       WithLength(V6("2001:db8::7", 443), sizeof(sockaddr_in6) - 1), false},
      // The length of an IPv4 address, with an IPv6 family.
      {"IPv6 with an IPv4 length", V6("2001:db8::7", 443),
       WithLength(V6("2001:db8::7", 443), sizeof(sockaddr_in)), false},
      {"IPv6 address, IPv4 peer", V4("192.0.2.7", 443), V6("::ffff:192.0.2.7", 443), false},
      // Read as IPv6, an IPv4 peer's bytes past its port are all zero.
      {"IPv6 any address, IPv4 peer", V4("192.0.2.7", 443), V6("::", 443), false},
      {"IPv4 address, IPv6 peer", V6("::ffff:192.0.2.7", 443), V4("192.0.2.7", 443), false},
  };
  for (const auto& c : cases) {
    ConnectionAhead connection;
    connection.peer = c.peer.storage;
    connection.peerLength = c.peer.length;
    EXPECT_EQ(IsPeerOf(connection, c.address.get(), c.address.length), c.same) << c.what;
  }
}

// Whether `fd` shows any of `events` within `limit`.
bool WaitFor(int fd, short events, milliseconds limit) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

/// A TCP socket bound to 127.0.0.1 on a port of the kernel's choice;
/// listening with `backlog` unless it is negative.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int backlog) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd_.valid() || bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (backlog >= 0 && listen(fd_.get(), backlog) != 0) ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      fd_.reset();
    }
  }
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const sockaddr_in& address() const { return address_; }
  uint16_t port() const { return ntohs(address_.sin_port); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port()); }

  /// The next connection, or an invalid one if none comes within `limit`.
  UniqueFd Accept(milliseconds limit = seconds(10)) const {
    if (!WaitFor(fd_.get(), POLLIN, limit)) return UniqueFd();
    return UniqueFd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  UniqueFd fd_;
  sockaddr_in address_{};
};

// One end of `fd`'s connection, as getpeername or getsockname gives it.
std::optional<sockaddr_in> EndOf(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  sockaddr_in end{};
  socklen_t length = sizeof end;
  if (get(fd, reinterpret_cast<sockaddr*>(&end), &length) != 0 || length != sizeof end)
    return std::nullopt;
  return end;
}

std::optional<sockaddr_in> PeerOf(int fd) { return EndOf(fd, getpeername); }
std::optional<sockaddr_in> LocalOf(int fd) { return EndOf(fd, getsockname); }

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

GeoSettings SettingsFor(const LoopbackSocket& service) {
  GeoSettings settings;
  settings.serviceBase = service.base();
  return settings;
}

// Bounds are generous: the machine is shared and may run a sanitizer build.
constexpr auto kLongWait = seconds(10);

// Take called at once waits for the thread's resolution and connect (the
// thread has hardly started by then); called later, it finds them done.
TEST(ConnectAheadTest, HandsOverTheConnectedSocketAndTheResolverEntry) {
  for (const milliseconds beforeTake : {milliseconds(0), milliseconds(200)}) {
    SCOPED_TRACE("Take after " + std::to_string(beforeTake.count()) + " ms");
    LoopbackSocket listener(16);
    ASSERT_TRUE(listener.valid());
    std::shared_ptr<ConnectAhead> ahead = ConnectAhead::Start(SettingsFor(listener));
    ASSERT_NE(ahead, nullptr);
    std::this_thread::sleep_for(beforeTake);
    std::optional<ConnectionAhead> connection = ahead->Take(Clock::now() + kLongWait);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->fd.valid());
    std::optional<sockaddr_in> peer = PeerOf(connection->fd.get());
    ASSERT_TRUE(peer) << "not connected: " << std::strerror(errno);
    EXPECT_TRUE(SameAddress(*peer, listener.address()));
    EXPECT_EQ(connection->resolveEntry,
              "+127.0.0.1:" + std::to_string(listener.port()) + ":127.0.0.1");
    EXPECT_EQ(connection->peerLength, sizeof(sockaddr_in));
    EXPECT_TRUE(IsPeerOf(*connection, reinterpret_cast<const sockaddr*>(&listener.address()),
                         sizeof(sockaddr_in)));
    // The service sees that very connection.
    UniqueFd accepted = listener.Accept();
    ASSERT_TRUE(accepted.valid());
    std::optional<sockaddr_in> local = LocalOf(connection->fd.get());
    std::optional<sockaddr_in> acceptedPeer = PeerOf(accepted.get());
    ASSERT_TRUE(local && acceptedPeer);
    EXPECT_TRUE(SameAddress(*local, *acceptedPeer));
  }
}

TEST(ConnectAheadTest, RefusedConnectGivesNothing) {
  LoopbackSocket closedPort(-1);  // bound, so the port stays ours, but not listening
  ASSERT_TRUE(closedPort.valid());
  std::shared_ptr<ConnectAhead> ahead = ConnectAhead::Start(SettingsFor(closedPort));
  ASSERT_NE(ahead, nullptr);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(ahead->Take(start + kLongWait));
  EXPECT_LT(Clock::now() - start, seconds(5)) << "a refusal is no wait for the deadline";
}

// The service's part of a connection that Take has not had yet.
UniqueFd ServiceSide(const LoopbackSocket& listener) {
  UniqueFd accepted = listener.Accept();
  EXPECT_TRUE(accepted.valid());
  return accepted;
}

TEST(ConnectAheadTest, ConnectionTheServiceClosedGivesNothing) {
  LoopbackSocket listener(16);
  ASSERT_TRUE(listener.valid());
  std::shared_ptr<ConnectAhead> ahead = ConnectAhead::Start(SettingsFor(listener));
  ASSERT_NE(ahead, nullptr);
  ServiceSide(listener).reset();
  std::this_thread::sleep_for(milliseconds(100));  // for the end to arrive
  EXPECT_FALSE(ahead->Take(Clock::now() + kLongWait));
}

TEST(ConnectAheadTest, ConnectionTheServiceSpokeOnGivesNothing) {
  LoopbackSocket listener(16);
  ASSERT_TRUE(listener.valid());
  std::shared_ptr<ConnectAhead> ahead = ConnectAhead::Start(SettingsFor(listener));
  ASSERT_NE(ahead, nullptr);
  UniqueFd service = ServiceSide(listener);
  ASSERT_EQ(send(service.get(), "x", 1, MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(milliseconds(100));  // for the byte to arrive
  EXPECT_FALSE(ahead->Take(Clock::now() + kLongWait));
}

/// A listener whose queue of connections is full and never accepted from:
/// the kernel drops any further SYN, so a connect to it stays unfinished.
/// listen(fd, 0) queues one connection.
class FullListener {
 public:
  FullListener() : listener_(0) {
    if (!listener_.valid()) return;
    for (int i = 0; i < 8 && !full_; ++i) {
      UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!client.valid()) return;
      const auto* address = reinterpret_cast<const sockaddr*>(&listener_.address());
      if (connect(client.get(), address, sizeof(sockaddr_in)) != 0 && errno != EINPROGRESS) return;
      // A connect that the queue takes is done at once on loopback.
      full_ = !WaitFor(client.get(), POLLOUT, milliseconds(500));
      fillers_.push_back(std::move(client));
    }
  }
  /// Whether a connect to it now hangs on this kernel.
  bool full() const { return full_; }
  const LoopbackSocket& listener() const { return listener_; }

 private:
  LoopbackSocket listener_;
  std::vector<UniqueFd> fillers_;
  bool full_ = false;
};

TEST(ConnectAheadTest, ConnectThatCannotFinishGivesNothingByTheDeadline) {
  FullListener full;
  ASSERT_TRUE(full.listener().valid());
  ASSERT_TRUE(full.full()) << "a full queue does not hold up connects on this kernel";
  std::shared_ptr<ConnectAhead> ahead = ConnectAhead::Start(SettingsFor(full.listener()));
  ASSERT_NE(ahead, nullptr);
  const Clock::time_point start = Clock::now();
  const auto limit = milliseconds(700);
  EXPECT_FALSE(ahead->Take(start + limit));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_GE(took, limit - milliseconds(50)) << "gave up before its deadline";
  EXPECT_LT(took, limit + seconds(2)) << "held on past its deadline";
}

TEST(ConnectAheadTest, NothingIsOpenedThroughAProxyOrForOtherBases) {
  LoopbackSocket listener(16);
  ASSERT_TRUE(listener.valid());
  GeoSettings proxied = SettingsFor(listener);
  proxied.proxy.proxy = "http://proxy.test:3128";
  EXPECT_EQ(ConnectAhead::Start(proxied), nullptr);
  GeoSettings other = SettingsFor(listener);
  other.serviceBase = "https://[::1]:" + std::to_string(listener.port());
  EXPECT_EQ(ConnectAhead::Start(other), nullptr);
  EXPECT_FALSE(listener.Accept(milliseconds(200)).valid()) << "nothing connected";
}

TEST(ConnectAheadTest, HandsOverOnceOnly) {
  LoopbackSocket listener(16);
  ASSERT_TRUE(listener.valid());
  std::shared_ptr<ConnectAhead> ahead = ConnectAhead::Start(SettingsFor(listener));
  ASSERT_NE(ahead, nullptr);
  ASSERT_TRUE(ahead->Take(Clock::now() + kLongWait));
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(ahead->Take(start + kLongWait));
  EXPECT_LT(Clock::now() - start, seconds(2)) << "a later call has nothing to wait for";
}

}  // namespace
}  // namespace geotrace
