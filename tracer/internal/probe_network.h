#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tracer/hop.h"

namespace geotrace {

/// Monotonic time in nanoseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t nowNs() = 0;
};

/// A socket as the probe loop sees it: an opaque handle of its network.
using SocketHandle = int;

/// The outcome of waiting for one ICMP datagram.
struct ReceivedDatagram {
  enum class Status { kReceived, kTimedOut, kFailed };
  Status status = Status::kTimedOut;
  size_t length = 0;  ///< bytes delivered into the buffer
  IPv4 sender{};
};

/// Everything the probe loop asks of the operating system. Deadlines are on
/// the same monotonic clock as the Clock handed to the loop with it.
class ProbeNetwork {
 public:
  virtual ~ProbeNetwork() = default;

  /// The destination's IPv4 address (destAddr).
  virtual Result<IPv4> resolveDestination(const std::string& destination) = 0;
  /// The local address that the route to `destination` leaves from (socketAddr).
  virtual Result<IPv4> sourceAddress(const IPv4& destination) = 0;

  /// A raw ICMP socket; the error text is the system's description.
  virtual Result<SocketHandle> openReceiveSocket() = 0;
  /// A UDP socket for the probe; the error text is the system's description.
  virtual Result<SocketHandle> openSendSocket() = 0;
  virtual void close(SocketHandle socket) = 0;

  // Failures of these four are not the loop's business: a probe that could
  // not be set up or sent simply stays unanswered.
  virtual void setTtl(SocketHandle send_socket, int64_t ttl) = 0;
  virtual void bind(SocketHandle receive_socket, const IPv4& address, uint16_t port) = 0;
  virtual void sendProbe(SocketHandle send_socket, const IPv4& destination, uint16_t port) = 0;
  virtual uint16_t localPort(SocketHandle send_socket) = 0;

  /// Waits until the next datagram arrives or `deadline_ns` passes; a deadline
  /// already passed still takes a datagram that is waiting, without waiting.
  virtual ReceivedDatagram receive(SocketHandle receive_socket, int64_t deadline_ns,
                                   std::span<uint8_t> buffer) = 0;

  /// The names of `address`, the official one first, then its aliases; empty
  /// when the lookup failed or found none.
  virtual std::vector<std::string> reverseNames(const IPv4& address) = 0;
};

/// Owns one socket of a ProbeNetwork and closes it when it goes.
class OwnedSocket {
 public:
  OwnedSocket(ProbeNetwork& network, SocketHandle socket) : network_(&network), socket_(socket) {}
  OwnedSocket(OwnedSocket&& other) noexcept
      : network_(std::exchange(other.network_, nullptr)), socket_(other.socket_) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    if (this != &other) {
      reset();
      network_ = std::exchange(other.network_, nullptr);
      socket_ = other.socket_;
    }
    return *this;
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() { reset(); }

  SocketHandle get() const { return socket_; }

 private:
  void reset() {
    if (network_ != nullptr) std::exchange(network_, nullptr)->close(socket_);
  }

  ProbeNetwork* network_;
  SocketHandle socket_;
};

}  // namespace geotrace
