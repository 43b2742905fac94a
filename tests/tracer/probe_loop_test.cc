/*
 * Runs traceroute() against a fake network with its own clock and checks the hops delivered, the
 * summary, the socket events and the time spent. Most tests fill a Trace with options and a
 * responder, which decides for each attempt which ICMP packets arrive and when; run() then returns
 * once the trace has ended. Meanwhile a Listener takes the hops on its own thread, because sending
 * on a channel waits for a receiver. After a successful trace the channel is closed and hops() can
 * be read; after a failure it is still open, and hopsAfterFailure() ends the listener.
 */
#include "tracer/internal/probe_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tracer/fake_network.h"

namespace geotrace {
namespace {

using testing::Arrival;
using testing::AttemptInfo;
using testing::FakeNetwork;
using testing::IcmpPacket;

// Nanoseconds in a millisecond: the fake clock and ElapsedTime count nanoseconds, while the
// timeout option is in milliseconds.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// The cast keeps the low eight bits, so addresses are distinct only for TTLs from 0 to 255.
IPv4 routerAt(int64_t ttl) { return {198, 51, 100, static_cast<uint8_t>(ttl)}; }

// Routers answer time-exceeded below `destination_ttl`, the destination
// answers port-unreachable from there on; TTLs in `silent` never answer.
FakeNetwork::Responder path(const FakeNetwork& net, int64_t destination_ttl,
                            const std::set<int64_t>& silent = {}, int64_t delay_ns = 2 * kMs) {
  // `net` is captured by reference and must outlive the responder; `silent` is copied, so a
  // temporary set may be passed.
  return [&net, destination_ttl, silent, delay_ns](const AttemptInfo& attempt) {
    // Checked before the destination, so a silent TTL at or beyond `destination_ttl` stays silent
    // too.
    if (silent.count(attempt.ttl) != 0) return std::vector<Arrival>{};
    if (attempt.ttl >= destination_ttl)
      return std::vector<Arrival>{net.answer(attempt, net.destination, 3, delay_ns)};
    return std::vector<Arrival>{net.answer(attempt, routerAt(attempt.ttl), 11, delay_ns)};
  };
}

FakeNetwork::Responder silence() {
  return [](const AttemptInfo&) { return std::vector<Arrival>{}; };
}

// Collects what one channel delivers on a thread of its own.
class Listener {
 public:
  Listener()
      : thread_([this] {
          while (auto hop = channel_.Receive()) hops_.push_back(*hop);
        }) {}
  ~Listener() {
    // Closing comes before joining: the thread may be blocked in Receive, and only a close makes
    // that return empty and end the loop.
    channel_.Close();
    if (thread_.joinable()) thread_.join();
  }
  HopChannels channels() { return {&channel_}; }
  bool closedByTrace() const { return channel_.closed(); }
  // After the trace has returned.
  const std::vector<TracerouteHop>& hops() {
    // Joins only a closed channel, as the thread would otherwise never finish. The join also makes
    // `hops_` readable without a lock, and the joinable() test lets a test call this repeatedly.
    if (channel_.closed() && thread_.joinable()) thread_.join();
    return hops_;
  }
  // For a trace that failed: the channel stays open, so end the listener here.
  const std::vector<TracerouteHop>& hopsAfterFailure() {
    channel_.Close();
    if (thread_.joinable()) thread_.join();
    return hops_;
  }

 private:
  HopChannel channel_;
  std::vector<TracerouteHop> hops_;
  // Must stay the last member: members are built in order of declaration, and the thread uses
  // `channel_` and `hops_` as soon as it starts.
  std::thread thread_;
};

struct Trace {
  FakeNetwork net;
  TracerouteOptions options;
  Listener listener;
  Result<TracerouteSummary> result;

  void run(const std::string& destination = "dest.example") {
    // One fake fills both of the last two parameters, so lookups and socket calls land in a single
    // ordered `events` list.
    result = traceroute(destination, options, listener.channels(), net, net);
  }
};

std::vector<int64_t> ttlsOf(const std::vector<TracerouteHop>& hops) {
  std::vector<int64_t> ttls;
  for (const auto& hop : hops) ttls.push_back(hop.TTL);
  return ttls;
}

// Both ends are included, and the result is empty when `last` is below `first`: range(1, 0) stands
// for a trace that delivered no hop.
std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> values;
  for (int64_t v = first; v <= last; ++v) values.push_back(v);
  return values;
}

// A retry count of n gives n + 1 attempts, so 2 gives 3. A negative count still makes one attempt,
// and an unset count gives 4.
TEST(ProbeLoop, RetryCountGivesAttemptsPerSilentTtl) {
  const struct {
    std::optional<int64_t> retries;
    size_t attempts;
  } cases[] = {{std::nullopt, 4}, {0, 1}, {1, 2}, {2, 3}, {-1, 1}, {kInt64Min, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries ? std::to_string(*c.retries) : "never set");
    Trace trace;
    trace.net.responder = silence();
    trace.options.SetMaxHops(1);
    // Left uncalled for the unset case, so that the default is what gets tested.
    if (c.retries) trace.options.SetRetries(*c.retries);
    const int64_t start = trace.net.now;
    trace.run();
    ASSERT_FALSE(trace.result.error) << trace.result.error.message();
    EXPECT_EQ(trace.net.attempts.size(), c.attempts);
    // Each silent attempt uses up the whole default timeout of 500 ms, so four attempts move the
    // clock by 2000 ms.
    EXPECT_EQ(trace.net.now - start, static_cast<int64_t>(c.attempts) * 500 * kMs);
    ASSERT_EQ(trace.listener.hops().size(), 1u);
    // A silent hop carries nothing but its TTL: no address, host, size or time.
    EXPECT_EQ(trace.listener.hops()[0], (TracerouteHop{false, {}, "", 0, 0, 1}));
    EXPECT_TRUE(trace.listener.closedByTrace());
    EXPECT_TRUE(trace.result.value.Hops.empty());
  }
}

TEST(ProbeLoop, DestinationAnswerEndsTraceAtItsTtl) {
  for (int64_t destination_ttl : {1, 3, 7}) {
    SCOPED_TRACE(destination_ttl);
    Trace trace;
    // With a destination at TTL 3, routers answer at 1 and 2 and the destination at 3. That makes
    // three hops from three attempts, because an answered TTL is not probed again.
    trace.net.responder = path(trace.net, destination_ttl);
    trace.run();
    ASSERT_FALSE(trace.result.error);
    EXPECT_TRUE(trace.listener.closedByTrace());
    const auto& hops = trace.listener.hops();
    EXPECT_EQ(ttlsOf(hops), range(1, destination_ttl));
    for (const auto& hop : hops) {
      EXPECT_TRUE(hop.Success);
      EXPECT_EQ(hop.Address,
                hop.TTL == destination_ttl ? trace.net.destination : routerAt(hop.TTL));
      EXPECT_EQ(hop.N, 52);
      EXPECT_EQ(hop.ElapsedTime, 2 * kMs);
    }
    EXPECT_EQ(trace.result.value.Hops, hops);
    EXPECT_EQ(trace.result.value.Destination, trace.net.destination);
    EXPECT_EQ(trace.net.attempts.size(), static_cast<size_t>(destination_ttl));
  }
}

TEST(ProbeLoop, SilentDestinationIsProbedUpToMaxHops) {
  Trace trace;
  // A destination at TTL 1000 lies far beyond the maximum of 5, so only the hop limit can end this
  // trace.
  trace.net.responder = path(trace.net, 1000, /*silent=*/{3, 4, 5});
  trace.options.SetMaxHops(5);
  trace.options.SetRetries(0);
  trace.run();
  ASSERT_FALSE(trace.result.error);
  EXPECT_TRUE(trace.listener.closedByTrace());
  const auto& hops = trace.listener.hops();
  EXPECT_EQ(ttlsOf(hops), range(1, 5));
  for (const auto& hop : hops) EXPECT_EQ(hop.Success, hop.TTL <= 2);
  // Unanswered hops are delivered but never enter the summary.
  EXPECT_EQ(ttlsOf(trace.result.value.Hops), (std::vector<int64_t>{1, 2}));
}

TEST(ProbeLoop, ElapsedTimeCoversOnlyTheAnsweredAttemptAndItsSocketSetUp) {
  Trace trace;
  trace.net.openCostNs = kMs / 4;  // two opens per attempt
  // Spent on the first hop's name before the second hop is probed; it would show up as 7 ms more
  // in a time measured across the lookup.
  trace.net.reverseLookupCostNs = 7 * kMs;
  trace.net.responder = [&net = trace.net](const AttemptInfo& attempt) {
    // The index counts attempts over the whole trace, not per TTL. Attempt 0 is silent at TTL 1,
    // attempt 1 is answered there, and attempt 2 reaches the destination at TTL 2.
    if (attempt.index == 0) return std::vector<Arrival>{};
    if (attempt.ttl == 1)
      return std::vector<Arrival>{net.answer(attempt, routerAt(1), 11, 3 * kMs)};
    return std::vector<Arrival>{net.answer(attempt, net.destination, 3, 3 * kMs)};
  };
  trace.options.SetRetries(2);
  trace.run();
  ASSERT_FALSE(trace.result.error);
  const auto& hops = trace.listener.hops();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(trace.net.attempts.size(), 3u);
  // Neither the first attempt's 500 ms nor the reverse lookup is counted.
  EXPECT_EQ(hops[0].ElapsedTime, kMs / 2 + 3 * kMs);
  // Two opens of 0.25 ms plus the 3 ms delay give 3.5 ms, the same as for the first hop although
  // that one needed a retry.
  EXPECT_EQ(hops[1].ElapsedTime, kMs / 2 + 3 * kMs);
}

// The TTL limit is not checked before the first attempt, so TTL 10 is probed even with a maximum
// of 5. The odd case is an unanswered attempt with a retry left: the trace then ends without using
// the retry and without delivering the silent hop.
TEST(ProbeLoop, FirstTtlAboveMaximumMakesOneAttempt) {
  const struct {
    bool answered;
    int64_t retries;
    size_t hops;
  } cases[] = {
      {true, 0, 1}, {true, 1, 1}, {true, -1, 1}, {false, 0, 1}, {false, 1, 0}, {false, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answered ? "answered" : "unanswered") + ", retries " +
                 std::to_string(c.retries));
    Trace trace;
    trace.net.responder = c.answered ? path(trace.net, 1000) : silence();
    trace.options.SetFirstHop(10);
    trace.options.SetMaxHops(5);
    trace.options.SetRetries(c.retries);
    trace.run();
    ASSERT_FALSE(trace.result.error);
    EXPECT_TRUE(trace.listener.closedByTrace());
    EXPECT_EQ(trace.net.attempts.size(), 1u);
    const auto& hops = trace.listener.hops();
    ASSERT_EQ(hops.size(), c.hops);
    // Empty in the unanswered case with one retry, where there is no hop to look at.
    if (!hops.empty()) {
      EXPECT_EQ(hops[0].TTL, 10);
      EXPECT_EQ(hops[0].Success, c.answered);
    }
  }
}

// nextTtlExceeds has to answer as if ttl + 1 were computed without overflow. For the largest value
// a wrapped sum would be the smallest one and compare as below the maximum, so the trace would go
// on instead of ending.
TEST(ProbeLoop, TtlArithmeticNearTheLimitsDoesNotWrap) {
  const struct {
    int64_t ttl, max_hops;
    bool exceeds;
  } cases[] = {
      {1, 1, true},
      {1, 2, false},
      {0, 0, true},
      {-1, 0, false},
      {kInt64Max, kInt64Max, true},
      {kInt64Max - 1, kInt64Max, false},
      {kInt64Max, kInt64Min, true},
      {kInt64Min, kInt64Min, true},
      {kInt64Min, kInt64Min + 1, false},
      {kInt64Min, kInt64Max, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTtlExceeds(c.ttl, c.max_hops), c.exceeds) << c.ttl << " + 1 > " << c.max_hops;
  }

  // An answered TTL and a silent one both have to lead on to the largest TTL and stop there, so
  // each is run through the last two values.
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "silent");
    Trace trace;
    // Routers answer at every TTL, the destination never does.
    FakeNetwork::Responder routers = [&net = trace.net](const AttemptInfo& attempt) {
      // The same router address serves for both TTLs; only the TTLs of the hops are compared.
      return std::vector<Arrival>{net.answer(attempt, routerAt(1), 11, kMs)};
    };
    trace.net.responder = answered ? routers : silence();
    trace.options.SetFirstHop(kInt64Max - 1);
    trace.options.SetMaxHops(kInt64Max);
    trace.options.SetRetries(0);
    trace.run();
    ASSERT_FALSE(trace.result.error);
    EXPECT_EQ(ttlsOf(trace.listener.hops()), (std::vector<int64_t>{kInt64Max - 1, kInt64Max}));
  }
}

TEST(ProbeLoop, UnrelatedIcmpIsPassedOverAndTheDeadlineKept) {
  using Make = std::function<std::vector<uint8_t>(const FakeNetwork&, const AttemptInfo&)>;
  // Builds an answer that fits the attempt. Each case below then spoils one property, so a packet
  // that gets accepted points to the one check that failed.
  auto probeAnswer = [](const FakeNetwork& net, const AttemptInfo& attempt) {
    IcmpPacket packet;
    packet.quotedSource = net.source;
    packet.quotedDestination = net.destination;
    packet.quotedSourcePort = attempt.localPort;
    return packet;
  };
  const struct {
    std::string name;
    Make make;
  } cases[] = {
      {"echo reply",
       [&](const FakeNetwork& n, const AttemptInfo& a) {
         IcmpPacket p = probeAnswer(n, a);
         p.type = 0;
         return p.bytes();
       }},
      {"other destination port",
       [&](const FakeNetwork& n, const AttemptInfo& a) {
         IcmpPacket p = probeAnswer(n, a);
         // The probes go to port 33434, so this quotes a probe that was sent elsewhere.
         p.quotedDestinationPort = 33435;
         return p.bytes();
       }},
      {"other protocol",
       [&](const FakeNetwork& n, const AttemptInfo& a) {
         IcmpPacket p = probeAnswer(n, a);
         // Protocol 6 is TCP, whereas the probes are UDP.
         p.quotedProtocol = 6;
         return p.bytes();
       }},
      {"other destination",
       [&](const FakeNetwork& n, const AttemptInfo& a) {
         IcmpPacket p = probeAnswer(n, a);
         p.quotedDestination = {192, 0, 2, 99};
         return p.bytes();
       }},
      {"late answer to the previous attempt",
       [&](const FakeNetwork& n, const AttemptInfo& a) {
         IcmpPacket p = probeAnswer(n, a);
         // The quoted source port ties an answer to its attempt; without comparing it, a late
         // packet would be credited to the wrong attempt and give a wrong time.
         p.quotedSourcePort = static_cast<uint16_t>(a.localPort - 1);
         return p.bytes();
       }},
      {"forged answer with a wrong checksum",
       [&](const FakeNetwork& n, const AttemptInfo& a) {
         IcmpPacket p = probeAnswer(n, a);
         p.checksumError = 1;
         return p.bytes();
       }},
      {"too short to quote a probe",
       [&](const FakeNetwork& n, const AttemptInfo& a) {
         std::vector<uint8_t> bytes = probeAnswer(n, a).bytes();
         // The outer IP header, the ICMP header and the quoted IP header take 20 + 8 + 20 = 48
         // bytes, so 40 bytes end inside the quoted header, before any port.
         bytes.resize(40);
         return bytes;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each packet is tried both ways: it must not count as an answer, and it must not stop the
    // real answer behind it from being found.
    for (bool real_answer_follows : {false, true}) {
      SCOPED_TRACE(real_answer_follows ? "answer follows" : "nothing follows");
      Trace trace;
      trace.options.SetMaxHops(1);
      trace.options.SetRetries(1);
      trace.net.responder = [&](const AttemptInfo& attempt) {
        std::vector<Arrival> arrivals;
        if (attempt.index == 0) return arrivals;  // the first attempt is silent
        // Two unrelated packets arrive at 100 and 150 ms, so a deadline restarted by each packet
        // would differ from one fixed at sending.
        arrivals.push_back({100 * kMs, c.make(trace.net, attempt), {192, 0, 2, 99}});
        arrivals.push_back({150 * kMs, c.make(trace.net, attempt), {192, 0, 2, 98}});
        if (real_answer_follows)
          arrivals.push_back(trace.net.answer(attempt, routerAt(1), 11, 200 * kMs));
        return arrivals;
      };
      const int64_t start = trace.net.now;
      trace.run();
      ASSERT_FALSE(trace.result.error);
      ASSERT_EQ(trace.net.attempts.size(), 2u);
      const AttemptInfo& second = trace.net.attempts[1];
      const auto& hops = trace.listener.hops();
      ASSERT_EQ(hops.size(), 1u);
      if (real_answer_follows) {
        EXPECT_TRUE(hops[0].Success);
        EXPECT_EQ(hops[0].Address, routerAt(1));
        // Counted from the second attempt, past the unrelated packets but without the 500 ms of
        // the silent first one.
        EXPECT_EQ(hops[0].ElapsedTime, 200 * kMs);
        // Three waits: two return unrelated packets and the third the real answer. All three aim
        // at 500 ms after sending.
        EXPECT_EQ(second.deadlines, std::vector<int64_t>(3, second.sentAtNs + 500 * kMs));
      } else {
        EXPECT_FALSE(hops[0].Success);
        // Every wait of the attempt aims at the same deadline, and the
        // attempt ends there.
        EXPECT_EQ(second.deadlines, std::vector<int64_t>(3, second.sentAtNs + 500 * kMs));
        // Two attempts of 500 ms each. Restarting the wait after the packet at 150 ms would end
        // the second attempt at 650 ms and the trace at 1150 ms.
        EXPECT_EQ(trace.net.now, start + 1000 * kMs);
      }
    }
  }
}

// While packets are queued a receive returns one instead of timing out, so the attempt can only
// end on time if the clock is also checked between reads.
TEST(ProbeLoop, FloodOfUnrelatedIcmpDoesNotKeepTheAttemptPastItsDeadline) {
  Trace trace;
  trace.options.SetMaxHops(1);
  trace.options.SetRetries(0);
  // Echo replies every millisecond for two seconds, each taking two
  // milliseconds to read: the queue never drains before the flood stops.
  trace.net.receiveCostNs = 2 * kMs;
  trace.net.responder = [](const AttemptInfo&) {
    IcmpPacket echo;
    echo.type = 0;
    std::vector<Arrival> arrivals;
    // One packet per millisecond makes 2000 arrivals. By the 500 ms deadline about 500 have come
    // in and only about 250 have been read.
    for (int64_t at = 0; at < 2000 * kMs; at += kMs)
      arrivals.push_back({at, echo.bytes(), {192, 0, 2, 99}});
    return arrivals;
  };
  trace.run();
  ASSERT_FALSE(trace.result.error);
  ASSERT_EQ(trace.listener.hops().size(), 1u);
  EXPECT_FALSE(trace.listener.hops()[0].Success);
  const int64_t deadline = trace.net.attempts[0].sentAtNs + 500 * kMs;
  EXPECT_GE(trace.net.now, deadline);
  // A read begun just before the deadline may finish after it, so the attempt can run over by one
  // read of 2 ms, but not by more.
  EXPECT_LE(trace.net.now, deadline + trace.net.receiveCostNs);
}

TEST(ProbeLoop, TimeoutOfZeroOrLessWaitsNoTime) {
  // The last value times 1,000,000 is just below the int64_t range and would wrap to a huge
  // positive wait; it must still count as negative. The smallest value wraps to zero.
  for (int64_t timeout_ms : {int64_t{-1}, int64_t{-500}, kInt64Min, int64_t{-9223372036855}}) {
    SCOPED_TRACE(timeout_ms);
    Trace trace;
    trace.net.responder = silence();
    trace.options.SetTimeoutMs(timeout_ms);
    trace.options.SetMaxHops(3);
    trace.options.SetRetries(1);
    const int64_t start = trace.net.now;
    trace.run();
    ASSERT_FALSE(trace.result.error);
    EXPECT_EQ(trace.net.now, start);
    // Three TTLs with two attempts each: waiting no time does not skip the retries.
    ASSERT_EQ(trace.net.attempts.size(), 6u);
    for (const auto& attempt : trace.net.attempts) {
      // Each attempt still makes one receive call, with a deadline equal to the moment of sending.
      EXPECT_EQ(attempt.deadlines, std::vector<int64_t>{attempt.sentAtNs});
    }
    EXPECT_EQ(trace.listener.hops().size(), 3u);
  }
}

// Each case breaks one stage and checks what is left behind: the error text, the hops delivered so
// far, an open channel, no open sockets and the tail of the event list. A refused open adds no
// event, so the tail ends with the last call that worked.
TEST(ProbeLoop, FailuresEndTheTraceAndLeaveChannelsOpen) {
  struct Case {
    std::string name;
    std::function<void(FakeNetwork&)> arrange;
    std::string error;
    size_t hops;
    std::vector<std::string> lastEvents;
  };
  const Case cases[] = {
      {"destination lookup fails before the source is sought",
       [](FakeNetwork& n) { n.resolveError = Error("lookup nowhere.test: no such host"); },
       "lookup nowhere.test: no such host",
       0,
       {"resolve dest.example"}},
      {"no source address",
       [](FakeNetwork& n) {
         n.sourceError = Error("You do not appear to be connected to the Internet");
       },
       "You do not appear to be connected to the Internet",
       0,
       {"source for 203.0.113.9"}},
      {"receive socket refused at once",
       [](FakeNetwork& n) { n.failReceiveOpenAt = 0; },
       "operation not permitted",
       0,
       {"source for 203.0.113.9"}},
      {"receive socket refused at the third attempt",
       [](FakeNetwork& n) {
         // Attempts count from 0. The first two use descriptors 3 to 6 and deliver two hops, then
         // the third fails before it opens anything.
         n.failReceiveOpenAt = 2;
         n.openError = Error("too many open files");
       },
       "too many open files",
       2,
       {"open receive 5", "open send 6", "close 6", "close 5"}},
      {"send socket refused closes that attempt's receive socket",
       [](FakeNetwork& n) { n.failSendOpenAt = 1; },
       "operation not permitted",
       1,
       {"close 4", "close 3", "open receive 5", "close 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    // Each router answers at its first attempt, so the number of attempts before the failure
    // equals the number of hops.
    trace.net.responder = path(trace.net, 1000);
    c.arrange(trace.net);
    trace.run();
    EXPECT_TRUE(trace.result.error);
    EXPECT_EQ(trace.result.error.message(), c.error);
    EXPECT_FALSE(trace.listener.closedByTrace());
    EXPECT_EQ(ttlsOf(trace.listener.hopsAfterFailure()), range(1, static_cast<int64_t>(c.hops)));
    // The summary keeps the hops gathered before the failure, even though an error is returned
    // with it.
    EXPECT_EQ(trace.result.value.Hops.size(), c.hops);
    EXPECT_TRUE(trace.net.open.empty());
    // The source address is sought only after the destination is resolved, so a failed lookup is
    // the one case that never asks for it.
    EXPECT_EQ(trace.net.sourceAsked, !trace.net.resolveError);
    // Filled in as soon as the lookup succeeds, hence present even when no source address is
    // found.
    EXPECT_EQ(trace.result.value.Destination,
              trace.net.resolveError ? IPv4{} : trace.net.destination);
    // Stops the test if there are too few events, since the subtraction below would otherwise step
    // before the start of the list.
    ASSERT_GE(trace.net.events.size(), c.lastEvents.size());
    EXPECT_EQ(
        std::vector<std::string>(trace.net.events.end() - static_cast<long>(c.lastEvents.size()),
                                 trace.net.events.end()),
        c.lastEvents);
  }
}

TEST(ProbeLoop, EachAttemptClosesItsSocketsSendFirstBeforeTheNext) {
  Trace trace;
  trace.net.responder = silence();
  trace.options.SetMaxHops(10);
  trace.options.SetRetries(2);
  trace.options.SetTimeoutMs(1);
  trace.run();
  ASSERT_FALSE(trace.result.error);
  ASSERT_EQ(trace.net.attempts.size(), 30u);
  EXPECT_EQ(trace.net.mostOpenAtOnce, 2u);
  EXPECT_TRUE(trace.net.open.empty());
  const auto& events = trace.net.events;
  // Two events, the lookup and the source query, come before the attempts. Each of the 30 attempts
  // (10 TTLs with 3 each) then adds two opens and two closes, 122 in all.
  ASSERT_EQ(events.size(), 2 + 30 * 4u);
  for (size_t attempt = 0; attempt < 30; ++attempt) {
    // The fake numbers descriptors from 3 upwards without reuse: attempt 0 has 3 and 4, attempt 29
    // has 61 and 62.
    const int receive = static_cast<int>(3 + 2 * attempt), send = receive + 1;
    const std::vector<std::string> expected = {
        "open receive " + std::to_string(receive), "open send " + std::to_string(send),
        "close " + std::to_string(send), "close " + std::to_string(receive)};
    EXPECT_EQ(std::vector<std::string>(events.begin() + 2 + 4 * attempt,
                                       events.begin() + 6 + 4 * attempt),
              expected)
        << "attempt " << attempt;
  }
}

TEST(ProbeLoop, ProbesGoToTheDestinationPortWithTheCurrentTtl) {
  Trace trace;
  trace.net.responder = path(trace.net, 3, /*silent=*/{2});
  trace.options.SetRetries(1);
  trace.run();
  ASSERT_FALSE(trace.result.error);
  std::vector<int64_t> ttls;
  for (const AttemptInfo& attempt : trace.net.attempts) {
    ttls.push_back(attempt.ttl);
    EXPECT_EQ(attempt.sentTo, trace.net.destination);
    EXPECT_EQ(attempt.sentToPort, 33434);
    EXPECT_EQ(attempt.boundAddress, trace.net.source);
    EXPECT_EQ(attempt.boundPort, 33434);
  }
  // TTL 2 is silent and has one retry, so it appears twice; the TTL rises only once its attempts
  // are used up.
  EXPECT_EQ(ttls, (std::vector<int64_t>{1, 2, 2, 3}));
  EXPECT_EQ(trace.net.events[0], "resolve dest.example");
  EXPECT_EQ(trace.net.events[1], "source for 203.0.113.9");
}

// Reading a setting that was never set stores its default in the options. The options left after a
// trace therefore show which settings it read, and a new or earlier read in the trace changes the
// expected values here.
TEST(ProbeLoop, SettingsReadByTheTraceHoldTheirDefaultsAfterwards) {
  auto allRead = [] {
    TracerouteOptions options;
    options.Port(), options.MaxHops(), options.FirstHop(), options.TimeoutMs(), options.Retries(),
        options.PacketSize();
    return options;
  };
  // These two are the only settings read before the first socket is opened.
  auto timeoutAndFirstHopRead = [] {
    TracerouteOptions options;
    options.TimeoutMs(), options.FirstHop();
    return options;
  };
  // If any two of the three states compared equal, the cases below could not tell them apart and
  // would pass without proving anything.
  ASSERT_NE(allRead(), TracerouteOptions{});
  ASSERT_NE(timeoutAndFirstHopRead(), TracerouteOptions{});
  ASSERT_NE(timeoutAndFirstHopRead(), allRead());
  const struct {
    std::string name;
    std::function<void(FakeNetwork&)> arrange;
    TracerouteOptions expected;
  } cases[] = {
      {"a silent TTL, then the destination", [](FakeNetwork& n) { n.responder = path(n, 2, {1}); },
       allRead()},
      {"failed before probing", [](FakeNetwork& n) { n.resolveError = Error("x"); },
       TracerouteOptions{}},
      {"failed at the first socket", [](FakeNetwork& n) { n.failReceiveOpenAt = 0; },
       timeoutAndFirstHopRead()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    c.arrange(trace.net);
    trace.run();
    EXPECT_TRUE(trace.options == c.expected);
    trace.listener.hopsAfterFailure();
  }
}

// A packet without options has 48 bytes of headers, to which the outer options and the bytes after
// the quoted header are added: 40 + 8 + 48 = 96. However long the packet is, the hop reports 52
// bytes, and the answer is still recognised after the cut.
TEST(ProbeLoop, BytesReceivedNeverExceedThePacketSize) {
  const struct {
    size_t outer_options, after_quoted;
    size_t packet_bytes;
  } cases[] = {{0, 4, 52}, {0, 8, 56}, {40, 8, 96}, {0, 1400, 1448}};
  for (const auto& c : cases) {
    Trace trace;
    trace.net.responder = [&](const AttemptInfo& attempt) {
      Arrival arrival = trace.net.answer(attempt, trace.net.destination, 3, kMs);
      IcmpPacket packet;
      packet.outerOptionBytes = c.outer_options;
      packet.bytesAfterQuotedHeader = c.after_quoted;
      packet.quotedSource = trace.net.source;
      packet.quotedDestination = trace.net.destination;
      packet.quotedSourcePort = attempt.localPort;
      // Keeps the sender and delay that answer() chose and replaces only the bytes with a packet
      // of the wanted size.
      arrival.bytes = packet.bytes();
      EXPECT_EQ(arrival.bytes.size(), c.packet_bytes);
      return std::vector<Arrival>{arrival};
    };
    trace.run();
    ASSERT_EQ(trace.listener.hops().size(), 1u);
    EXPECT_TRUE(trace.listener.hops()[0].Success) << c.packet_bytes;
    EXPECT_EQ(trace.listener.hops()[0].N, 52) << c.packet_bytes;
  }
}

TEST(ProbeLoop, AnsweredHopsCarryTheirReverseName) {
  Trace trace;
  trace.net.responder = path(trace.net, 4, /*silent=*/{2});
  // Of several names the first is used, and a trailing dot is added to it. The single-label name
  // of the destination below is left without one.
  trace.net.names[routerAt(1)] = {"r1.example.test", "r1"};
  // The empty label makes this name invalid, so the hop is delivered with an empty host and the
  // trace goes on.
  trace.net.names[routerAt(3)] = {"bad..name"};
  trace.net.names[trace.net.destination] = {"dest"};
  trace.options.SetRetries(0);
  trace.run();
  const auto& hops = trace.listener.hops();
  ASSERT_EQ(hops.size(), 4u);
  EXPECT_EQ(hops[0].Host, "r1.example.test.");
  EXPECT_EQ(hops[1].Host, "");
  EXPECT_EQ(hops[2].Host, "");
  EXPECT_EQ(hops[3].Host, "dest");
  // Only answered hops are looked up.
  EXPECT_EQ(trace.net.reverseLookups,
            (std::vector<IPv4>{routerAt(1), routerAt(3), trace.net.destination}));
}

TEST(ProbeLoop, RunsToItsEndWithoutChannels) {
  FakeNetwork net;
  net.responder = path(net, 3);
  TracerouteOptions options;
  // With an empty channel list there is no receiver to wait for, so no listener is needed.
  const auto result = traceroute("dest.example", options, {}, net, net);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(ttlsOf(result.value.Hops), range(1, 3));
}

// The conversion goes through nanoseconds in 64 bits and may wrap: the largest int64_t gives the
// same result as -1, and the smallest gives zero. Microseconds stay between 0 and 999999, so
// negative times borrow from the seconds: -1500 becomes -2 s + 500001 us, rounded up by one
// microsecond.
TEST(ReceiveTimeout, MillisecondsToSecondsAndMicroseconds) {
  const struct {
    int64_t ms;
    ReceiveTimeout timeout;
    int64_t wait_ns;
  } cases[] = {
      {500, {0, 500000}, 500 * kMs},
      {1500, {1, 500000}, 1500 * kMs},
      {1, {0, 1000}, kMs},
      {999, {0, 999000}, 999 * kMs},
      {0, {0, 0}, 0},
      {-1, {-1, 999001}, 0},
      {-1500, {-2, 500001}, 0},
      {kInt64Max, {-1, 999001}, 0},
      {kInt64Min, {0, 0}, 0},
      {9223372036854, {9223372036, 854000}, 9223372036854000000},
      {9223372036855, {-9223372037, 145450}, 0},
      {-9223372036855, {9223372036, 854552}, 0},
  };
  for (const auto& c : cases) {
    const ReceiveTimeout got = receiveTimeout(c.ms);
    EXPECT_EQ(got.seconds, c.timeout.seconds) << c.ms;
    EXPECT_EQ(got.microseconds, c.timeout.microseconds) << c.ms;
    // The wait is zero for negative input and for products that do not fit, even where the wrapped
    // seconds come out positive, as for -9223372036855. The largest input that still fits is
    // 9223372036854 ms.
    EXPECT_EQ(attemptWaitNs(c.ms), c.wait_ns) << c.ms;
  }
}

}  // namespace
}  // namespace geotrace
