/*
 * Carries out the probe loop's requests with Linux socket calls and the C library's reverse
 * lookup. adopt stores each opened descriptor in sockets_ under its own number, which is also the
 * handle the caller gets; close erases that entry. setTtl, bind and sendProbe drop the results of
 * their system calls, so a failure there shows only as a missing answer.
 */
#include "tracer/internal/linux_network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tracer/resolver.h"

namespace geotrace {
namespace {

IPv4 toIPv4(const in_addr& address) {
  IPv4 bytes;
  // s_addr is already in network order, so a plain copy keeps the bytes as IPv4 wants them,
  // whatever the host's byte order.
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

}  // namespace

Result<IPv4> socketAddr(const IPv4& destination) {
  UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!probe.valid()) return {{}, Error(systemErrorText(errno))};
  // Connecting a datagram socket sends nothing; it only makes the kernel pick
  // the route and, with it, the local address.
  const sockaddr_in remote = socketAddress(destination, 33434);
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return {{}, Error(kNotConnectedMessage)};
  }
  // A local address still unspecified after connect means that no usable source was chosen, and is
  // reported just like a failed connect.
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
  // errno still belongs to the socket call that produced fd, since nothing runs in between. A
  // negative descriptor never enters the map.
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
  // Not examined: a refused bind leaves the socket taking ICMP for any local address.
  (void)::bind(receive_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

void LinuxProbeNetwork::sendProbe(SocketHandle send_socket, const IPv4& destination,
                                  uint16_t port) {
  // The payload's content does not matter: an answer is matched by destination and ports, which
  // the ICMP error quotes.
  const uint8_t payload = 0;
  const sockaddr_in remote = socketAddress(destination, port);
  sendto(send_socket, &payload, 1, 0, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
}

// The kernel gives an unbound UDP socket its port on the first send, so this is called after
// sendProbe; before that the port reads as 0.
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
    // The time left is worked out anew on each pass, so interruptions and fruitless wake-ups do
    // not push the deadline back.
    const int64_t now = clock_.nowNs();
    int64_t remaining = 0;
    // The difference can overflow only when the two times have opposite signs; it then saturates
    // towards the side on which the deadline lies.
    if (__builtin_sub_overflow(deadline_ns, now, &remaining))
      remaining = deadline_ns > now ? INT64_MAX : 0;
    // A zero timeout makes ppoll return at once, yet it still reports a datagram that is already
    // queued. A negative one would be refused as invalid.
    if (remaining < 0) remaining = 0;
    timespec wait{static_cast<time_t>(remaining / 1000000000),
                  static_cast<long>(remaining % 1000000000)};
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
    // Readiness is no promise that a datagram can still be read, and without MSG_DONTWAIT the call
    // could then block past the deadline.
    const ssize_t received = recvfrom(receive_socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      // With no time left, another pass could find the same false readiness again and again, so
      // the wait ends here.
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
  // The strings that entry points to live in this buffer, so it must outlast the copying into
  // names below.
  std::vector<char> scratch(1024);
  hostent entry{};
  hostent* found = nullptr;
  int resolver_error = 0;
  while (true) {
    const int code = gethostbyaddr_r(&query, sizeof query, AF_INET, &entry, scratch.data(),
                                     scratch.size(), &found, &resolver_error);
    // ERANGE means the buffer was too small. It doubles from 1024 up to 1048576 bytes; if that is
    // still too small, the next check returns no names.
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
