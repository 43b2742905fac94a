/*
 * Stands in for the sockets, the resolver and the clock of a trace, so that tests run without a
 * real network or real waiting. Opening a receive socket starts a new attempt record; setTtl,
 * bind, sendProbe, localPort and receive then work on the newest record, so that open must come
 * first. sendProbe asks the responder for arrivals and queues them under the latest receive
 * socket, and receive hands them out while moving the clock. Tests set the public fields
 * beforehand and read the recorded events and attempts afterwards.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/tracer/icmp_packets.h"
#include "tracer/internal/probe_network.h"

namespace geotrace::testing {

/// What one attempt looked like on the fake wire.
struct AttemptInfo {
  int index = 0;  ///< 0 for the first attempt of the trace
  int64_t ttl = 0;
  uint16_t localPort = 0;
  int64_t sentAtNs = 0;
  IPv4 boundAddress{};
  uint16_t boundPort = 0;
  IPv4 sentTo{};
  uint16_t sentToPort = 0;
  std::vector<int64_t> deadlines;  ///< one per receive call
};

/// A datagram that reaches an attempt's receive socket `afterSendNs` after
/// its probe left.
struct Arrival {
  int64_t afterSendNs = 0;
  std::vector<uint8_t> bytes;
  IPv4 sender{};
};

/// A network and clock in one: time moves only when an open or a lookup is
/// given a cost, or when a receive waits for an arrival or its deadline.
class FakeNetwork final : public ProbeNetwork, public Clock {
 public:
  using Responder = std::function<std::vector<Arrival>(const AttemptInfo&)>;

  int64_t now = 5'000'000'000;
  IPv4 destination{203, 0, 113, 9};
  IPv4 source{192, 0, 2, 2};
  Error resolveError;
  Error sourceError;
  // A failed receive open records no attempt, so the index does not advance: with 2 set, the third
  // open fails and so does each retry.
  std::optional<int> failReceiveOpenAt;  ///< attempt index
  std::optional<int> failSendOpenAt;
  Error openError{"operation not permitted"};
  int64_t openCostNs = 0;
  int64_t reverseLookupCostNs = 0;
  int64_t receiveCostNs = 0;  ///< time taken to read each delivered datagram
  std::map<IPv4, std::vector<std::string>> names;
  Responder responder = [](const AttemptInfo&) { return std::vector<Arrival>{}; };

  // What the loop did.
  std::vector<std::string> events;
  std::vector<AttemptInfo> attempts;
  std::set<SocketHandle> open;
  size_t mostOpenAtOnce = 0;
  bool sourceAsked = false;
  std::vector<IPv4> reverseLookups;

  /// An answer quoting exactly the probe of `attempt`.
  Arrival answer(const AttemptInfo& attempt, IPv4 sender, uint8_t type, int64_t after_ns) const {
    IcmpPacket packet;
    packet.type = type;
    // Type 3 is destination unreachable, whose code 3 means the port; time exceeded, type 11, uses
    // code 0 for a TTL that ran out.
    packet.code = type == 3 ? 3 : 0;
    packet.quotedSource = source;
    packet.quotedDestination = destination;
    packet.quotedSourcePort = attempt.localPort;
    packet.quotedDestinationPort = 33434;
    return {after_ns, packet.bytes(), sender};
  }

  int64_t nowNs() override { return now; }

  Result<IPv4> resolveDestination(const std::string& text) override {
    events.push_back("resolve " + text);
    if (resolveError) return {{}, resolveError};
    return {destination, {}};
  }

  Result<IPv4> sourceAddress(const IPv4& to) override {
    sourceAsked = true;
    events.push_back("source for " + DottedQuad(to));
    if (sourceError) return {{}, sourceError};
    return {source, {}};
  }

  Result<SocketHandle> openReceiveSocket() override {
    now += openCostNs;
    // The count before the push is the new index, so the first attempt gets 0. The open cost is
    // charged even when the open then fails.
    const int index = static_cast<int>(attempts.size());
    // An empty optional equals no index, so leaving the field unset means no failure.
    if (failReceiveOpenAt == index) return {-1, openError};
    attempts.push_back({});
    attempts.back().index = index;
    return opened("receive");
  }

  Result<SocketHandle> openSendSocket() override {
    now += openCostNs;
    if (failSendOpenAt == current().index) return {-1, openError};
    return opened("send");
  }

  void close(SocketHandle socket) override {
    // Recorded even for a handle that is not open, so a double close shows up in the events.
    // Arrivals not yet received go with the queue.
    events.push_back("close " + std::to_string(socket));
    open.erase(socket);
    queues_.erase(socket);
  }

  void setTtl(SocketHandle, int64_t ttl) override { current().ttl = ttl; }

  void bind(SocketHandle, const IPv4& address, uint16_t port) override {
    current().boundAddress = address;
    current().boundPort = port;
  }

  void sendProbe(SocketHandle send_socket, const IPv4& to, uint16_t port) override {
    AttemptInfo& attempt = current();
    attempt.sentTo = to;
    attempt.sentToPort = port;
    attempt.sentAtNs = now;
    // Each attempt gets its own port, 40002 for index 2, so a late answer to an earlier probe can
    // be told apart. It is set before the responder runs because answer() quotes it.
    attempt.localPort = static_cast<uint16_t>(40000 + attempt.index);
    (void)send_socket;
    std::vector<Arrival> arrivals = responder(attempt);
    // Stable, so arrivals with equal delays keep the order the responder gave them.
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) {
      return a.afterSendNs < b.afterSendNs;
    });
    auto& queue = queues_[receiveSocket_];
    for (Arrival& arrival : arrivals) {
      arrival.afterSendNs += now;  // kept as absolute time from here on
      queue.push_back(std::move(arrival));
    }
  }

  uint16_t localPort(SocketHandle) override { return current().localPort; }

  ReceivedDatagram receive(SocketHandle socket, int64_t deadline_ns,
                           std::span<uint8_t> buffer) override {
    current().deadlines.push_back(deadline_ns);
    ReceivedDatagram datagram;
    auto& queue = queues_[socket];
    // A datagram already waiting is delivered even after the deadline: with now at 300, a deadline
    // of 200 and an arrival at 250, the limit is 300 and it is handed over.
    if (!queue.empty() && queue.front().afterSendNs <= std::max(deadline_ns, now)) {
      Arrival arrival = std::move(queue.front());
      queue.erase(queue.begin());
      now = std::max(now, arrival.afterSendNs) + receiveCostNs;
      datagram.status = ReceivedDatagram::Status::kReceived;
      datagram.length = std::min(arrival.bytes.size(), buffer.size());
      std::copy_n(arrival.bytes.begin(), datagram.length, buffer.begin());
      datagram.sender = arrival.sender;
      return datagram;
    }
    // A deadline in the past leaves the clock where it is, so time never runs backwards here.
    now = std::max(now, deadline_ns);
    datagram.status = ReceivedDatagram::Status::kTimedOut;
    return datagram;
  }

  std::vector<std::string> reverseNames(const IPv4& address) override {
    reverseLookups.push_back(address);
    now += reverseLookupCostNs;
    auto found = names.find(address);
    return found == names.end() ? std::vector<std::string>{} : found->second;
  }

 private:
  // Needs at least one attempt. The reference is good only until the next receive open, which may
  // move the vector's storage.
  AttemptInfo& current() { return attempts.back(); }

  Result<SocketHandle> opened(const char* kind) {
    const SocketHandle socket = nextSocket_++;
    // Compared as a string, since comparing the pointers would test addresses and not text.
    if (std::string(kind) == "receive") receiveSocket_ = socket;
    events.push_back(std::string("open ") + kind + " " + std::to_string(socket));
    open.insert(socket);
    mostOpenAtOnce = std::max(mostOpenAtOnce, open.size());
    return {socket, {}};
  }

  // Counts up without reuse, so a handle in the events names one socket for the whole test.
  SocketHandle nextSocket_ = 3;
  SocketHandle receiveSocket_ = -1;
  std::map<SocketHandle, std::vector<Arrival>> queues_;
};

}  // namespace geotrace::testing
