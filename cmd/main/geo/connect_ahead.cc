#include "cmd/main/geo/connect_ahead.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "cmd/main/geo/settings.h"

namespace geotrace {

namespace {

bool IsHostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool IsAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// libcurl asks the resolver for IPv4 alone when this host cannot make an
// IPv6 socket; the same question gets the same order of addresses.
int ResolverFamily() {
  const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return AF_INET;
  close(probe);
  return AF_UNSPEC;
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
            sizeof text);
  return std::string("[") + text + "]";
}

struct AddressList {
  addrinfo* head = nullptr;
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

}  // namespace

std::optional<ServiceEndpoint> EndpointOfBase(std::string_view base) {
  constexpr std::string_view kScheme = "https://";
  if (!StartsWithIgnoringAsciiCase(base, kScheme)) return std::nullopt;
  std::string_view authority = base.substr(kScheme.size());
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  ServiceEndpoint endpoint{std::string(authority), "443"};
  if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (!IsAllDigits(port) || port.size() > 5) return std::nullopt;
    endpoint.host = std::string(authority.substr(0, colon));
    endpoint.port = std::string(port);
  }
  if (endpoint.host.empty()) return std::nullopt;
  for (char c : endpoint.host) {
    if (!IsHostByte(c)) return std::nullopt;
  }
  return endpoint;
}

bool IsPeerOf(const ConnectionAhead& connection, const sockaddr* address, socklen_t length) {
  const auto* peer = reinterpret_cast<const sockaddr*>(&connection.peer);
  if (address->sa_family != peer->sa_family) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    const auto* b = reinterpret_cast<const sockaddr_in*>(peer);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(peer);
    return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

std::shared_ptr<ConnectAhead> ConnectAhead::Start(const GeoSettings& settings) {
  if (!settings.proxy.proxy.empty()) return nullptr;
  std::optional<ServiceEndpoint> endpoint = EndpointOfBase(settings.serviceBase);
  if (!endpoint) return nullptr;
  std::shared_ptr<ConnectAhead> ahead(new ConnectAhead());
  try {
    // Detached, and owning its share: a resolver that hangs must hold up
    // neither the lookup (Take has a deadline) nor the process's exit.
    std::thread([ahead, endpoint = std::move(*endpoint)] { ahead->Open(endpoint); }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return ahead;
}

void ConnectAhead::Open(const ServiceEndpoint& endpoint) {
  std::optional<ConnectionAhead> opened;
  const Clock::time_point start = Clock::now();
  addrinfo hints{};
  hints.ai_family = ResolverFamily();
  hints.ai_socktype = SOCK_STREAM;
  AddressList addresses;
  if (getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &addresses.head) == 0 &&
      addresses.head != nullptr) {
    std::string entry = "+" + endpoint.host + ":" + endpoint.port + ":";
    for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
      if (a != addresses.head) entry += ",";
      entry += AddressText(a->ai_addr);
    }
    const addrinfo* first = addresses.head;
    UniqueFd fd(socket(first->ai_family, first->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       first->ai_protocol));
    if (fd.valid() && first->ai_addrlen <= sizeof(sockaddr_storage) &&
        (connect(fd.get(), first->ai_addr, first->ai_addrlen) == 0 || errno == EINPROGRESS)) {
      opened.emplace();
      opened->fd = std::move(fd);
      std::memcpy(&opened->peer, first->ai_addr, first->ai_addrlen);
      opened->peerLength = first->ai_addrlen;
      opened->resolveEntry = std::move(entry);
    }
  }
  std::lock_guard lock(mutex_);
  done_ = true;
  failed_ = !opened;
  openedAt_ = start;
  if (!taken_) connection_ = std::move(opened);
  opened_.notify_all();
}

std::optional<ConnectionAhead> ConnectAhead::Take(Clock::time_point deadline) {
  std::optional<ConnectionAhead> connection;
  Clock::time_point openedAt;
  {
    std::unique_lock lock(mutex_);
    if (taken_) return std::nullopt;
    const bool done = opened_.wait_until(lock, deadline, [this] { return done_; });
    // Only once the wait is over: a connection that comes while Take waits
    // is handed over, one that comes after it is closed.
    taken_ = true;
    if (!done) return std::nullopt;
    connection = std::move(connection_);
    connection_.reset();
    openedAt = openedAt_;
  }
  if (!connection) return std::nullopt;
  const int fd = connection->fd.get();
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd writable{fd, POLLOUT, 0};
    const int ready = poll(&writable, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return std::nullopt;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  if (Clock::now() - openedAt > kConnectionAheadMaxAge) return std::nullopt;
  // Nothing may have come before the request: a byte or an end here means
  // the service has given up on this connection.
  pollfd quiet{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&quiet, 1, 0) != 0) return std::nullopt;
  return connection;
}

bool ConnectAhead::GaveUp() {
  std::lock_guard lock(mutex_);
  return failed_;
}

ConnectAhead::~ConnectAhead() = default;

}  // namespace geotrace
