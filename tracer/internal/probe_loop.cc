/*
 * Traces a path by sending one UDP probe at a time with a rising TTL and waiting for the ICMP
 * error that quotes it. run resolves both addresses, then has runAttempt make each probe; an
 * answer or used-up retries produce a hop, which goes through notify before the next TTL is tried.
 * Only answered hops enter the summary. The channels are closed here at the normal end alone:
 * after an error return they are still open, and closing them is left to the caller.
 */
#include "tracer/internal/probe_loop.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "tracer/internal/icmp.h"
#include "tracer/internal/names.h"

namespace geotrace {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The largest IPv4 datagram: an answer is taken whole, whatever the packet
// size setting says, since its checksum covers all of it.
constexpr size_t kReceiveBufferSize = 65535;

// Unsigned arithmetic wraps by definition, whereas signed overflow would be undefined behaviour.
int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t wrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// A sum overflows only when both operands have the same sign, so the sign of b tells which limit
// applies.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? kInt64Max : std::numeric_limits<int64_t>::min();
  return sum;
}

struct Answer {
  IPv4 sender{};
  int64_t bytes = 0;
  int64_t arrivalNs = 0;
};

// An error ends the whole trace, an answer settles the TTL, and neither of them means that the
// attempt went unanswered.
struct AttemptResult {
  Error error;
  std::optional<Answer> answer;
};

class ProbeLoop {
 public:
  ProbeLoop(TracerouteOptions& options, const HopChannels& channels, ProbeNetwork& network,
            Clock& clock)
      : options_(options), channels_(channels), network_(network), clock_(clock) {}

  Result<TracerouteSummary> run(const std::string& destination) {
    Result<TracerouteSummary> result;
    TracerouteSummary& summary = result.value;

    Result<IPv4> destination_address = network_.resolveDestination(destination);
    if (destination_address.error) {
      result.error = destination_address.error;
      return result;
    }
    summary.Destination = destination_ = destination_address.value;

    Result<IPv4> source = network_.sourceAddress(destination_);
    if (source.error) {
      result.error = source.error;
      return result;
    }
    source_ = source.value;

    wait_ns_ = attemptWaitNs(options_.TimeoutMs());
    int64_t ttl = options_.FirstHop();
    int64_t retry_counter = 0;

    while (true) {
      // Read before the sockets are opened, so ElapsedTime includes the setup of the attempt as
      // well as the round trip.
      const int64_t start_ns = clock_.nowNs();
      AttemptResult attempt = runAttempt(ttl);
      if (attempt.error) {
        result.error = attempt.error;
        return result;
      }

      if (attempt.answer) {
        TracerouteHop hop;
        hop.Success = true;
        hop.Address = attempt.answer->sender;
        hop.N = attempt.answer->bytes;
        hop.ElapsedTime = wrappingSub(attempt.answer->arrivalNs, start_ns);
        hop.TTL = ttl;
        // The arrival time is already fixed, so a slow reverse lookup does not lengthen
        // ElapsedTime.
        hop.Host = hostFromReverseNames(network_.reverseNames(hop.Address));
        // This blocks until each open channel's receiver has taken the hop, so a slow receiver
        // delays the next probe.
        notify(hop, channels_);
        summary.Hops.push_back(hop);
        if (nextTtlExceeds(ttl, options_.MaxHops()) || hop.Address == destination_) break;
        ++ttl;  // cannot overflow: ttl + 1 <= MaxHops
        retry_counter = 0;
        continue;
      }

      // A counter that would wrap has exceeded any retry count.
      const bool counter_wrapped = retry_counter == kInt64Max;
      retry_counter = wrappingAdd(retry_counter, 1);
      bool ttl_beyond_int64 = false;
      // With Retries() at 2, counts 1 and 2 probe the same TTL again and 3 gives up, which makes
      // three probes. Zero or less allows one probe.
      if (counter_wrapped || retry_counter > options_.Retries()) {
        TracerouteHop unanswered;
        unanswered.TTL = ttl;
        notify(unanswered, channels_);
        // The largest TTL has no successor, so a flag ends the loop in place of an overflowing
        // increment.
        ttl_beyond_int64 = ttl == kInt64Max;
        if (!ttl_beyond_int64) ++ttl;
        retry_counter = 0;
      }
      const int64_t max_hops = options_.MaxHops();
      // Tested after each unanswered attempt, not just after the last retry: a first TTL already
      // above MaxHops ends the trace after one probe.
      if (ttl_beyond_int64 || ttl > max_hops) break;
    }

    closeNotify(channels_);
    return result;
  }

 private:
  // One probe with its own pair of sockets, both closed when it returns, the
  // send socket first.
  AttemptResult runAttempt(int64_t ttl) {
    AttemptResult result;
    // Opened before the probe leaves, so that even a very fast answer finds a socket to queue on.
    Result<SocketHandle> opened_receive = network_.openReceiveSocket();
    if (opened_receive.error) {
      result.error = opened_receive.error;
      return result;
    }
    OwnedSocket receive_socket(network_, opened_receive.value);

    Result<SocketHandle> opened_send = network_.openSendSocket();
    if (opened_send.error) {
      result.error = opened_send.error;
      return result;
    }
    OwnedSocket send_socket(network_, opened_send.value);

    network_.setTtl(send_socket.get(), ttl);
    network_.bind(receive_socket.get(), source_, static_cast<uint16_t>(options_.Port()));
    // The conversion keeps the low 16 bits: a port setting of 65537 probes port 1.
    const auto probe_port = static_cast<uint16_t>(options_.Port());
    network_.sendProbe(send_socket.get(), destination_, probe_port);
    // The source port is asked for after sending, because the send is what assigns it.
    const ProbeIdentity probe{destination_, probe_port, network_.localPort(send_socket.get())};
    const int64_t packet_size = options_.PacketSize();

    // The deadline is fixed once: datagrams that are passed over do not
    // extend the attempt.
    const int64_t deadline_ns = saturatingAdd(clock_.nowNs(), wait_ns_);
    while (true) {
      const ReceivedDatagram datagram =
          network_.receive(receive_socket.get(), deadline_ns, buffer_);
      if (datagram.status != ReceivedDatagram::Status::kReceived) return result;
      // Keeps the span inside buffer_ even if the network reports more bytes than it was given
      // room for.
      const size_t length = std::min(datagram.length, buffer_.size());
      if (!isAnswerToProbe(std::span<const uint8_t>(buffer_.data(), length), probe)) {
        // A stream of unrelated messages must not keep the attempt alive.
        if (clock_.nowNs() >= deadline_ns) return result;
        continue;
      }
      const int64_t arrival_ns = clock_.nowNs();
      // The byte count is capped by the packet size setting: 56 bytes received with a setting of
      // 52 count as 52, and a negative setting gives 0.
      result.answer = Answer{
          datagram.sender,
          std::clamp<int64_t>(static_cast<int64_t>(length), 0, std::max<int64_t>(packet_size, 0)),
          arrival_ns};
      return result;
    }
  }

  TracerouteOptions& options_;
  const HopChannels& channels_;
  ProbeNetwork& network_;
  Clock& clock_;
  IPv4 destination_{};
  IPv4 source_{};
  int64_t wait_ns_ = 0;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReceiveBufferSize);
};

}  // namespace

ReceiveTimeout receiveTimeout(int64_t timeout_ms) {
  // The 999 disappears again in the division to microseconds: 500 ms gives 500000999 ns, hence 0 s
  // and 500000 us.
  const uint64_t ns = static_cast<uint64_t>(timeout_ms) * 1000000u + 999u;
  const int64_t total_ns = static_cast<int64_t>(ns);
  ReceiveTimeout timeout{total_ns / 1000000000, (total_ns % 1000000000) / 1000};
  // For -1 ms the total is -999001 ns, which splits into 0 s and -999 us; borrowing makes that -1
  // s and 999001 us.
  if (timeout.microseconds < 0) {
    timeout.microseconds += 1000000;
    timeout.seconds -= 1;  // |seconds| <= INT64_MAX / 10^9: no overflow
  }
  return timeout;
}

int64_t attemptWaitNs(int64_t timeout_ms) {
  if (timeout_ms <= 0) return 0;
  const ReceiveTimeout timeout = receiveTimeout(timeout_ms);
  int64_t whole_ns, fraction_ns, ns;
  // 1500 ms arrives as 1 s and 500000 us and becomes 1500000000 ns.
  if (__builtin_mul_overflow(timeout.seconds, int64_t{1000000000}, &whole_ns) ||
      __builtin_mul_overflow(timeout.microseconds, int64_t{1000}, &fraction_ns) ||
      __builtin_add_overflow(whole_ns, fraction_ns, &ns) || ns < 0) {
    return 0;  // a wrapped, negative timeout waits no time either
  }
  return ns;
}

bool nextTtlExceeds(int64_t ttl, int64_t max_hops) {
  // The first test keeps ttl + 1 from overflowing.
  return ttl == kInt64Max || ttl + 1 > max_hops;
}

Result<TracerouteSummary> traceroute(const std::string& destination, TracerouteOptions& options,
                                     const HopChannels& channels, ProbeNetwork& network,
                                     Clock& clock) {
  return ProbeLoop(options, channels, network, clock).run(destination);
}

}  // namespace geotrace
