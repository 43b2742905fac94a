// The Linux side of the probe loop's network, over loopback UDP sockets so
// that it runs without privilege.
#include "tracer/internal/linux_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace geotrace {
namespace {

// Nanoseconds in a millisecond; the clock and the deadlines count in nanoseconds.
constexpr int64_t kMs = 1'000'000;
const IPv4 kLoopback{127, 0, 0, 1};

// A UDP socket on a free loopback port, adopted by the network under test
// the way it adopts its own sockets (by handle).
struct LoopbackListener {
  UniqueFd fd{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;

  // The port is left at 0 for bind, which makes the kernel pick a free one, so parallel runs do
  // not collide; getsockname then tells which. The check is an EXPECT because gtest's ASSERT
  // macros return from the function, which a constructor does not allow.
  LoopbackListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
};

TEST(LinuxProbeNetwork, ProbeIsOneZeroByteFromTheReportedLocalPortWithItsTtl) {
  MonotonicClock clock;
  LinuxProbeNetwork network(clock);
  LoopbackListener listener;
  const Result<SocketHandle> send_socket = network.openSendSocket();
  ASSERT_FALSE(send_socket.error) << send_socket.error.message();

  network.setTtl(send_socket.value, 7);
  int ttl = 0;
  socklen_t ttl_length = sizeof ttl;
  // Asked of the kernel directly, so the test does not rely on the class under test to report its
  // own setting.
  ASSERT_EQ(getsockopt(send_socket.value, IPPROTO_IP, IP_TTL, &ttl, &ttl_length), 0);
  EXPECT_EQ(ttl, 7);

  network.sendProbe(send_socket.value, kLoopback, listener.port);
  std::array<uint8_t, 16> payload{};
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  // The buffer has room for more than the probe, so a longer payload would show as a count other
  // than 1.
  const ssize_t received = recvfrom(listener.fd.get(), payload.data(), payload.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_length);
  ASSERT_EQ(received, 1);
  EXPECT_EQ(payload[0], 0);
  // An answer quotes the port the probe really left from, so the reported one must be what the
  // receiver saw.
  EXPECT_EQ(ntohs(from.sin_port), network.localPort(send_socket.value));
  EXPECT_NE(network.localPort(send_socket.value), 0);

  network.close(send_socket.value);
  errno = 0;
  // F_GETFD fails with EBADF on a descriptor that is no longer open. Nothing may open a descriptor
  // between the close and this call, as the kernel could give it the same number.
  EXPECT_EQ(fcntl(send_socket.value, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(LinuxProbeNetwork, ReceiveWaitsUntilTheDeadlineAndNoLonger) {
  MonotonicClock clock;
  LinuxProbeNetwork network(clock);
  LoopbackListener listener;
  std::array<uint8_t, 64> buffer{};

  struct Case {
    int64_t wait_ns;
    int64_t at_least_ns, at_most_ns;
  };
  // A deadline already passed, or far in the past, returns at once.
  const Case cases[] = {
      {50 * kMs, 50 * kMs, 250 * kMs}, {0, 0, 20 * kMs}, {-3600'000 * kMs, 0, 20 * kMs}};
  for (const Case& c : cases) {
    // Deadlines are absolute times on the same clock the network was given, so start is read once
    // and used for both the deadline and the measured wait.
    const int64_t start = clock.nowNs();
    const ReceivedDatagram got = network.receive(listener.fd.get(), start + c.wait_ns, buffer);
    const int64_t waited = clock.nowNs() - start;
    EXPECT_EQ(got.status, ReceivedDatagram::Status::kTimedOut) << c.wait_ns;
    EXPECT_GE(waited, c.at_least_ns) << c.wait_ns;
    EXPECT_LE(waited, c.at_most_ns) << c.wait_ns;
  }
}

TEST(LinuxProbeNetwork, ReceiveTakesAWaitingDatagramEvenPastTheDeadline) {
  MonotonicClock clock;
  LinuxProbeNetwork network(clock);
  LoopbackListener listener;
  const Result<SocketHandle> sender = network.openSendSocket();
  ASSERT_FALSE(sender.error);
  // One datagram for each deadline in the loop below, as each receive takes one off the socket.
  for (int i = 0; i < 2; ++i) network.sendProbe(sender.value, kLoopback, listener.port);

  std::array<uint8_t, 64> buffer{};
  // The probe's byte is 0, so a filler other than 0 shows that receive wrote the buffer. It is put
  // back after each pass for the same reason.
  buffer.fill(0xee);
  const int64_t now = clock.nowNs();
  for (int64_t deadline : {now + 1000 * kMs, now - 1000 * kMs}) {
    const ReceivedDatagram got = network.receive(listener.fd.get(), deadline, buffer);
    ASSERT_EQ(got.status, ReceivedDatagram::Status::kReceived);
    EXPECT_EQ(got.length, 1u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(got.sender, kLoopback);
    buffer[0] = 0xee;
  }
  // Well under the first deadline of 1000 ms, so a receive that sat out its deadline before
  // returning the datagram would fail here.
  EXPECT_LT(clock.nowNs() - now, 500 * kMs);
  network.close(sender.value);
}

TEST(SourceAddress, TakenFromTheKernelsRoute) {
  const Result<IPv4> loopback = socketAddr({127, 0, 0, 1});
  ASSERT_FALSE(loopback.error) << loopback.error.message();
  EXPECT_EQ(loopback.value, (IPv4{127, 0, 0, 1}));

  // No datagram route leads to the broadcast address without permission.
  const Result<IPv4> broadcast = socketAddr({255, 255, 255, 255});
  EXPECT_EQ(broadcast.error.message(), "You do not appear to be connected to the Internet");
  // A failure leaves the zero address, not a partly filled one.
  EXPECT_EQ(broadcast.value, (IPv4{}));
}

}  // namespace
}  // namespace geotrace
