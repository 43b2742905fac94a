// Fixed-delay relay between pairs of interfaces for the test network.
//
//   delay_relay IFACE_A IFACE_B DELAY_US [IFACE_A IFACE_B DELAY_US ...]
//
// Every frame that arrives on one interface of a pair is held for DELAY_US
// microseconds from its arrival and then sent out of the other interface, in
// both directions. One process serves all pairs from a single poll loop. The
// hold is measured from the kernel's receive timestamp, not from when the
// relay got to read the frame, and the relay wakes a little before each
// deadline and spins up to it: timer wake-ups on a loaded machine are late by
// tens of microseconds, which would otherwise add to every traversal. Prints "ready" on standard
// output once every socket is bound, and ends on SIGTERM/SIGINT or when its parent dies.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace {

using geotrace::UniqueFd;

constexpr int64_t kEarlyWakeNs = 200000;

int64_t clockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t nowNs() { return clockNs(CLOCK_MONOTONIC); }

// The receive timestamp (wall clock) moved onto the monotonic clock; falls
// back to `now` when the timestamp is missing or implausible.
int64_t arrivalNs(msghdr& message, int64_t now, int64_t wall_minus_mono) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      int64_t arrived = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec - wall_minus_mono;
      if (arrived <= now && now - arrived < 100000000) return arrived;
    }
  }
  return now;
}

struct HeldFrame {
  int64_t due_ns;
  std::vector<uint8_t> bytes;
};

// One interface end: frames read here are queued for the partner end.
struct Port {
  std::string iface;
  UniqueFd fd;
  int64_t delay_ns = 0;
  size_t partner = 0;
  std::deque<HeldFrame> outbound;  // frames waiting to leave through this port
};

volatile sig_atomic_t stop_requested = 0;
void requestStop(int) { stop_requested = 1; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "delay_relay: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

UniqueFd openPacketSocket(const std::string& iface) {
  UniqueFd fd(socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (fd.get() < 0) die("socket " + iface);
  unsigned index = if_nametoindex(iface.c_str());
  if (index == 0) die("no interface " + iface);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    die("bind " + iface);
  // Our own transmissions on this interface must not come back as input.
  int one = 1;
  setsockopt(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  int buffer = 4 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

// Reads every frame waiting on `from` and queues it, stamped on arrival.
void drain(std::vector<Port>& ports, size_t from) {
  static std::vector<uint8_t> buffer(1 << 17);
  Port& in = ports[from];
  alignas(cmsghdr) char control[256];
  for (;;) {
    sockaddr_ll source{};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(in.fd.get(), &message, MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more for now
    }
    int64_t now = nowNs();
    int64_t arrived = arrivalNs(message, now, clockNs(CLOCK_REALTIME) - now);
    if (source.sll_pkttype == PACKET_OUTGOING) continue;
    if (static_cast<size_t>(n) > buffer.size()) continue;  // truncated: drop
    Port& out = ports[in.partner];
    out.outbound.push_back(
        HeldFrame{arrived + in.delay_ns, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
  }
}

// Sends every frame that is due; returns the earliest deadline still held.
int64_t release(std::vector<Port>& ports, int64_t now) {
  int64_t next = INT64_MAX;
  for (Port& port : ports) {
    while (!port.outbound.empty() && port.outbound.front().due_ns <= now) {
      const HeldFrame& frame = port.outbound.front();
      (void)send(port.fd.get(), frame.bytes.data(), frame.bytes.size(), MSG_DONTWAIT);
      port.outbound.pop_front();
    }
    if (!port.outbound.empty() && port.outbound.front().due_ns < next)
      next = port.outbound.front().due_ns;
  }
  return next;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 1) % 3 != 0) {
    std::fprintf(stderr,
                 "usage: delay_relay IFACE_A IFACE_B DELAY_US [IFACE_A IFACE_B DELAY_US ...]\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Default timer slack (50 us) would be the largest error of the delay.
  prctl(PR_SET_TIMERSLACK, 1UL);
  sched_param priority{};
  priority.sched_priority = 10;
  (void)sched_setscheduler(0, SCHED_FIFO, &priority);  // best effort: precision, not correctness

  struct sigaction action = {};
  action.sa_handler = requestStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  std::vector<Port> ports;
  for (int i = 1; i + 2 < argc; i += 3) {
    char* end = nullptr;
    long long delay_us = std::strtoll(argv[i + 2], &end, 10);
    if (end == argv[i + 2] || *end != '\0' || delay_us < 0 || delay_us > 60000000) {
      std::fprintf(stderr, "delay_relay: bad delay '%s'\n", argv[i + 2]);
      return 2;
    }
    size_t a = ports.size();
    ports.push_back(Port{argv[i], openPacketSocket(argv[i]), delay_us * 1000, a + 1, {}});
    ports.push_back(Port{argv[i + 1], openPacketSocket(argv[i + 1]), delay_us * 1000, a, {}});
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<pollfd> fds(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) fds[i] = pollfd{ports[i].fd.get(), POLLIN, 0};

  int64_t next_due = INT64_MAX;
  while (!stop_requested) {
    timespec wait{};
    timespec* wait_ptr = nullptr;
    if (next_due != INT64_MAX) {
      int64_t left = next_due - kEarlyWakeNs - nowNs();
      if (left < 0) left = 0;
      wait.tv_sec = left / 1000000000;
      wait.tv_nsec = left % 1000000000;
      wait_ptr = &wait;
    }
    int ready = ppoll(fds.data(), fds.size(), wait_ptr, nullptr);
    if (ready < 0 && errno != EINTR) die("ppoll");
    if (ready > 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) drain(ports, i);
      }
    }
    int64_t now = nowNs();
    if (next_due != INT64_MAX && next_due > now && next_due - now <= kEarlyWakeNs) {
      while (nowNs() < next_due) {
      }
      now = nowNs();
    }
    next_due = release(ports, now);
  }
  return 0;
}
