#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "tracer/hop.h"
#include "tracer/internal/probe_network.h"

namespace geotrace {

inline constexpr char kNotConnectedMessage[] = "You do not appear to be connected to the Internet";

/// The local IPv4 address of the kernel's route to `destination`.
Result<IPv4> socketAddr(const IPv4& destination);

/// CLOCK_MONOTONIC, the clock the kernel's poll timeouts run on.
class MonotonicClock final : public Clock {
 public:
  int64_t nowNs() override;
};

/// The probe loop's network over Linux sockets and the C library's resolver.
class LinuxProbeNetwork final : public ProbeNetwork {
 public:
  explicit LinuxProbeNetwork(Clock& clock) : clock_(clock) {}

  Result<IPv4> resolveDestination(const std::string& destination) override;
  Result<IPv4> sourceAddress(const IPv4& destination) override;
  Result<SocketHandle> openReceiveSocket() override;
  Result<SocketHandle> openSendSocket() override;
  void close(SocketHandle socket) override;
  void setTtl(SocketHandle send_socket, int64_t ttl) override;
  void bind(SocketHandle receive_socket, const IPv4& address, uint16_t port) override;
  void sendProbe(SocketHandle send_socket, const IPv4& destination, uint16_t port) override;
  uint16_t localPort(SocketHandle send_socket) override;
  ReceivedDatagram receive(SocketHandle receive_socket, int64_t deadline_ns,
                           std::span<uint8_t> buffer) override;
  std::vector<std::string> reverseNames(const IPv4& address) override;

 private:
  Result<SocketHandle> adopt(int fd);

  Clock& clock_;
  std::map<SocketHandle, UniqueFd> sockets_;
};

}  // namespace geotrace
