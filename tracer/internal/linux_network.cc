#include "tracer/internal/linux_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.h"
#include "tracer/internal/names.h"

namespace geotrace {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IPv4 toIPv4(const in_addr& address) {
  IPv4 bytes;
  std::memcpy(bytes.data(), &address.s_addr, 4);
  return bytes;
}

in_addr toInAddr(const IPv4& address) {
  in_addr result;
  std::memcpy(&result.s_addr, address.data(), 4);
  return result;
}

sockaddr_in socketAddress(const IPv4& address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  result.sin_addr = toInAddr(address);
  return result;
}

bool mappedIPv4(const in6_addr& address, IPv4& out) {
  if (std::memcmp(address.s6_addr, kMappedPrefix, sizeof kMappedPrefix) != 0) return false;
  std::memcpy(out.data(), address.s6_addr + 12, 4);
  return true;
}

Error noSuchHost(const std::string& name) { return Error("lookup " + name + ": no such host"); }

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

Error resolverError(const std::string& name, int gai_code, int errnum) {
  switch (gai_code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return noSuchHost(name);
    case EAI_SYSTEM:
      return Error("lookup " + name + ": " + systemErrorText(errnum));
    default:
      return Error("lookup " + name + ": " + lowerFirst(gai_strerror(gai_code)));
  }
}

Result<IPv4> firstIPv4(const std::string& name, const addrinfo* addresses) {
  for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      return {toIPv4(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr), {}};
    }
    IPv4 mapped;
    if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6) &&
        mappedIPv4(reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, mapped)) {
      return {mapped, {}};
    }
  }
  return {{}, noSuchHost(name)};
}

Result<IPv4> destAddr(const std::string& destination) {
  if (destination.empty()) return {{}, noSuchHost(destination)};
  in_addr literal4;
  if (inet_pton(AF_INET, destination.c_str(), &literal4) == 1) return {toIPv4(literal4), {}};
  in6_addr literal6;
  if (inet_pton(AF_INET6, destination.c_str(), &literal6) == 1) {
    IPv4 mapped;
    if (mappedIPv4(literal6, mapped)) return {mapped, {}};
    return {{}, noSuchHost(destination)};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* raw_list = nullptr;
  errno = 0;
  const int code = getaddrinfo(destination.c_str(), nullptr, &hints, &raw_list);
  const int errnum = errno;
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw_list);
  if (code != 0) return {{}, resolverError(destination, code, errnum)};
  return firstIPv4(destination, list.get());
}

Result<IPv4> socketAddr(const IPv4& destination) {
  UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!probe.valid()) return {{}, Error(systemErrorText(errno))};
  // Connecting a datagram socket sends nothing; it only makes the kernel pick
  // the route and, with it, the local address.
  const sockaddr_in remote = socketAddress(destination, 33434);
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return {{}, Error(kNotConnectedMessage)};
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY)) {
    return {{}, Error(kNotConnectedMessage)};
  }
  return {toIPv4(local.sin_addr), {}};
}

int64_t MonotonicClock::nowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Result<IPv4> LinuxProbeNetwork::resolveDestination(const std::string& destination) {
  return destAddr(destination);
}

Result<IPv4> LinuxProbeNetwork::sourceAddress(const IPv4& destination) {
  return socketAddr(destination);
}

Result<SocketHandle> LinuxProbeNetwork::adopt(int fd) {
  if (fd < 0) return {-1, Error(systemErrorText(errno))};
  sockets_[fd] = UniqueFd(fd);
  return {fd, {}};
}

Result<SocketHandle> LinuxProbeNetwork::openReceiveSocket() {
  return adopt(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
}

Result<SocketHandle> LinuxProbeNetwork::openSendSocket() {
  return adopt(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
}

void LinuxProbeNetwork::close(SocketHandle socket) { sockets_.erase(socket); }

void LinuxProbeNetwork::setTtl(SocketHandle send_socket, int64_t ttl) {
  // The option is a 32-bit int; a TTL outside it wraps and the kernel then
  // refuses it, leaving the default.
  const int value = static_cast<int>(ttl);
  setsockopt(send_socket, IPPROTO_IP, IP_TTL, &value, sizeof value);
}

void LinuxProbeNetwork::bind(SocketHandle receive_socket, const IPv4& address, uint16_t port) {
  const sockaddr_in local = socketAddress(address, port);
  ::bind(receive_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

void LinuxProbeNetwork::sendProbe(SocketHandle send_socket, const IPv4& destination, uint16_t port) {
  const uint8_t payload = 0;
  const sockaddr_in remote = socketAddress(destination, port);
  sendto(send_socket, &payload, 1, 0, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
}

uint16_t LinuxProbeNetwork::localPort(SocketHandle send_socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(send_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

ReceivedDatagram LinuxProbeNetwork::receive(SocketHandle receive_socket, int64_t deadline_ns,
                                            std::span<uint8_t> buffer) {
  ReceivedDatagram datagram;
  while (true) {
    const int64_t now = clock_.nowNs();
    int64_t remaining = 0;
    if (__builtin_sub_overflow(deadline_ns, now, &remaining)) remaining = deadline_ns > now ? INT64_MAX : 0;
    if (remaining < 0) remaining = 0;
    timespec wait{static_cast<time_t>(remaining / 1000000000), static_cast<long>(remaining % 1000000000)};
    pollfd ready{receive_socket, POLLIN, 0};
    const int polled = ppoll(&ready, 1, &wait, nullptr);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) {
      datagram.status = ReceivedDatagram::Status::kFailed;
      return datagram;
    }
    if (polled == 0) {
      datagram.status = ReceivedDatagram::Status::kTimedOut;
      return datagram;
    }
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t received = recvfrom(receive_socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (remaining == 0) {
        datagram.status = ReceivedDatagram::Status::kTimedOut;
        return datagram;
      }
      continue;
    }
    if (received < 0) {
      datagram.status = ReceivedDatagram::Status::kFailed;
      return datagram;
    }
    datagram.status = ReceivedDatagram::Status::kReceived;
    datagram.length = static_cast<size_t>(received);
    datagram.sender = toIPv4(sender.sin_addr);
    return datagram;
  }
}

std::vector<std::string> LinuxProbeNetwork::reverseNames(const IPv4& address) {
  const in_addr query = toInAddr(address);
  std::vector<char> scratch(1024);
  hostent entry{};
  hostent* found = nullptr;
  int resolver_error = 0;
  while (true) {
    const int code = gethostbyaddr_r(&query, sizeof query, AF_INET, &entry, scratch.data(),
                                     scratch.size(), &found, &resolver_error);
    if (code == ERANGE && scratch.size() < (1u << 20)) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    if (code != 0 || found == nullptr || found->h_name == nullptr) return {};
    break;
  }
  std::vector<std::string> names{found->h_name};
  for (char** alias = found->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    names.emplace_back(*alias);
  }
  return names;
}

}  // namespace geotrace
