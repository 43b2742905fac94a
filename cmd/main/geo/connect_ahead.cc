/*
 * Opens a TCP connection to the lookup service in the background, so that it may be ready when a
 * request needs it. Start launches a thread running Open, which resolves the host, begins a
 * connect to the first address and publishes the result under the mutex. Take waits for that,
 * tries further addresses beside the first until one connects or the deadline passes, and hands
 * over the socket with a resolve entry for libcurl. Each failure yields an empty result, so the
 * caller needs another way to connect.
 */
#include "cmd/main/geo/connect_ahead.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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

// IPv6 text is bracketed because the resolve entry already uses colons between its fields.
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

// Frees the getaddrinfo result on each way out of the scope; head stays null when the query
// failed.
struct AddressList {
  addrinfo* head = nullptr;
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// A non-blocking connect to `address` begun, or an invalid fd.
template <typename Address>
UniqueFd StartConnect(const Address& address) {
  UniqueFd fd(
      socket(address.family, address.socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol));
  if (!fd.valid()) return fd;
  // A non-blocking connect normally reports EINPROGRESS. Its outcome is known once the socket
  // polls writable, and Connected reads it then.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.socketAddress),
              address.length) == 0 ||
      errno == EINPROGRESS)
    return fd;
  return UniqueFd();
}

// Meaningful after poll has reported the socket: SO_ERROR is 0 for a completed connect and holds
// the errno of a failed one. Before that, 0 would merely mean that nothing has failed yet.
bool Connected(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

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

// Compares family, port and address, plus the scope for IPv6, since one link-local address can
// exist on several interfaces. The length is checked before the cast, so a truncated address does
// not match.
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
  // With a proxy, requests go to the proxy, and a direct connection to the service would be of no
  // use.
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
  std::vector<Address> resolved;
  // Taken before the name query, so the age that Take computes from it can be too high but not too
  // low.
  const Clock::time_point start = Clock::now();
  addrinfo hints{};
  hints.ai_family = ResolverFamily();
  hints.ai_socktype = SOCK_STREAM;
  AddressList addresses;
  if (getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &addresses.head) == 0) {
    for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
      // The copy below goes into a sockaddr_storage and must fit.
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address& address = resolved.emplace_back();
      std::memcpy(&address.socketAddress, a->ai_addr, a->ai_addrlen);
      address.length = a->ai_addrlen;
      address.family = a->ai_family;
      address.socketType = a->ai_socktype;
      address.protocol = a->ai_protocol;
      address.text = AddressText(a->ai_addr);
    }
  }
  if (!resolved.empty()) {
    if (UniqueFd fd = StartConnect(resolved.front()); fd.valid()) {
      opened.emplace();
      opened->fd = std::move(fd);
    }
  }
  // The slow work is over by now, so the mutex is held just for publishing, and Take can time out
  // while a name query hangs.
  std::lock_guard lock(mutex_);
  done_ = true;
  failed_ = !opened;
  openedAt_ = start;
  entryPrefix_ = "+" + endpoint.host + ":" + endpoint.port + ":";
  addresses_ = std::move(resolved);
  // If Take has already given up, the connection stays in the local and is closed when this
  // function returns.
  if (!taken_) connection_ = std::move(opened);
  opened_.notify_all();
}

// Hands over a connection at most once, as the first call sets taken_ even when it fails. The one
// deadline covers both the wait for Open and the connecting.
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

  // addresses_ is written once, before done_, and read only here.
  struct Attempt {
    UniqueFd fd;
    const Address* address;
    Clock::time_point startedAt;  // no later than it connected
  };
  std::vector<Attempt> attempts;
  // The first attempt goes back to the start of Open, so time spent resolving counts against it.
  attempts.push_back({std::move(connection->fd), &addresses_.front(), openedAt});
  const Address* other = nullptr;
  for (const Address& address : addresses_) {
    if (address.family != addresses_.front().family) {
      other = &address;
      break;
    }
  }
  // Like libcurl, the first address has half the time when more of its
  // family follow; then the next one is tried beside it.
  const Address* next = nullptr;
  if (addresses_.size() > 1 && addresses_[1].family == addresses_.front().family)
    next = &addresses_[1];
  const Clock::time_point otherAt = openedAt + kOtherFamilyDelay;
  // With a deadline 1000 ms after the start, the next address is tried at 500 ms.
  const Clock::time_point nextAt = openedAt + (deadline - openedAt) / 2;
  std::optional<Attempt> winner;
  while (!winner) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // With no attempt left there is nothing to wait for, so the other family starts early. If its
    // connect cannot be begun, the next address gets its chance in the same round.
    if (other != nullptr && (now >= otherAt || attempts.empty())) {
      if (UniqueFd fd = StartConnect(*other); fd.valid())
        attempts.push_back({std::move(fd), other, now});
      other = nullptr;
    }
    if (next != nullptr && (now >= nextAt || attempts.empty())) {
      if (UniqueFd fd = StartConnect(*next); fd.valid())
        attempts.push_back({std::move(fd), next, now});
      next = nullptr;
    }
    if (attempts.empty()) return std::nullopt;
    // Sleep no longer than to the earliest moment at which another address is due.
    Clock::time_point wakeAt = deadline;
    if (other != nullptr) wakeAt = std::min(wakeAt, otherAt);
    if (next != nullptr) wakeAt = std::min(wakeAt, nextAt);
    std::vector<pollfd> writable;
    for (const Attempt& attempt : attempts) writable.push_back({attempt.fd.get(), POLLOUT, 0});
    // Rounded up: 0.4 ms cut to 0 would make poll return at once, and the loop would spin until
    // the time came.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now);
    const int ready = poll(writable.data(), writable.size(), static_cast<int>(left.count()));
    // An interrupted poll leaves revents at the zeros set above, so the loop below skips each
    // entry and a new round begins.
    if (ready < 0 && errno != EINTR) return std::nullopt;
    // Backwards, so that erasing an attempt does not shift those still to be visited, and both
    // vectors keep matching indexes.
    for (size_t i = writable.size(); i-- > 0;) {
      if (writable[i].revents == 0) continue;
      if (Connected(writable[i].fd)) {
        winner = std::move(attempts[i]);
        break;
      }
      attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (Clock::now() - winner->startedAt > kConnectionAheadMaxAge) return std::nullopt;
  // Nothing may have come before the request: a byte or an end here means
  // the service has given up on this connection.
  pollfd quiet{winner->fd.get(), POLLIN | POLLRDHUP, 0};
  // A zero timeout makes this a look without waiting. Hang-ups and errors are reported too,
  // although not asked for.
  if (poll(&quiet, 1, 0) != 0) return std::nullopt;

  connection->fd = std::move(winner->fd);
  std::memcpy(&connection->peer, &winner->address->socketAddress, winner->address->length);
  connection->peerLength = winner->address->length;
  // The connected address comes first and the others follow in resolver order: if B wins among A,
  // B and C, the list reads B,A,C.
  connection->resolveEntry = entryPrefix_ + winner->address->text;
  for (const Address& address : addresses_) {
    if (&address != winner->address) connection->resolveEntry += "," + address.text;
  }
  return connection;
}

// Tells whether Open ended without a connect begun. An attempt that fails later, inside Take, does
// not change the answer.
bool ConnectAhead::GaveUp() {
  std::lock_guard lock(mutex_);
  return failed_;
}

ConnectAhead::~ConnectAhead() = default;

}  // namespace geotrace
