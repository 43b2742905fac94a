/*
 * Exercises the hop channel as an unbuffered hand-over between threads: a send finishes when a
 * receiver takes the hop, and a close releases whichever side is waiting. The first tests drive
 * one channel directly, covering order, closing and the stopped mark, while the Notify tests pass
 * one hop through a list of channels. Blocking is shown by a flag or future that is still unset
 * after 50 ms, and completion by a join or a wait of up to two seconds. Flags set after a blocking
 * call are checked for true only after joining the thread that sets them.
 */
#include "tracer/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace geotrace {
namespace {

using namespace std::chrono_literals;

// Only TTL is filled in; it acts as the tag by which a test recognises the hop on the receiving
// side.
TracerouteHop hopAt(int64_t ttl) {
  TracerouteHop hop;
  hop.TTL = ttl;
  return hop;
}

TEST(HopChannel, SendCompletesOnlyWhenReceiverTakesTheHop) {
  HopChannel channel;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    channel.Send(hopAt(1));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "send returned with nobody receiving";
  auto hop = channel.Receive();
  ASSERT_TRUE(hop.has_value());
  EXPECT_EQ(hop->TTL, 1);
  // Receive can return before the sender thread has stored its flag, so the join must come before
  // the check that it is true.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(HopChannel, HopsArriveInOrderOfSending) {
  HopChannel channel;
  std::thread sender([&] {
    for (int64_t ttl = 1; ttl <= 50; ++ttl) channel.Send(hopAt(ttl));
    // Closing from the sending thread, after the fiftieth Send has returned, ends the receive loop
    // without cutting off a hop.
    channel.Close();
  });
  std::vector<int64_t> got;
  while (auto hop = channel.Receive()) got.push_back(hop->TTL);
  sender.join();
  ASSERT_EQ(got.size(), 50u);
  for (int64_t i = 0; i < 50; ++i) EXPECT_EQ(got[i], i + 1);
}

TEST(HopChannel, CloseWakesWaitingReceiverAndLaterReceivesReturnAtOnce) {
  HopChannel channel;
  // The async policy forces a real thread; a deferred task would report neither timeout nor ready.
  // The future is declared after the channel, so it is destroyed first and its thread never
  // outlives the channel.
  auto waiting = std::async(std::launch::async, [&] { return channel.Receive(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  channel.Close();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel.Receive().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(HopChannel, ReceiverWokenByCloseStoppedAlwaysSeesTheMark) {
  // Many rounds: a mark set apart from the close would be missed by some
  // receiver that wakes in between.
  for (int round = 0; round < 200; ++round) {
    HopChannel channel;
    auto receiver = std::async(std::launch::async, [&] {
      // The mark is read after Receive has returned empty, in the same thread, which is the moment
      // a real receiver would ask why the channel ended.
      const bool got_hop = channel.Receive().has_value();
      return !got_hop && channel.stopped();
    });
    // Even rounds give the receiver time to block first; odd rounds close at once, so the close
    // may come before Receive.
    if (round % 2 == 0) std::this_thread::sleep_for(100us);
    channel.CloseStopped();
    ASSERT_EQ(receiver.wait_for(2s), std::future_status::ready);
    ASSERT_TRUE(receiver.get()) << "round " << round;
  }
}

TEST(HopChannel, CloseStoppedWakesAWaitingSender) {
  HopChannel channel;
  auto sender = std::async(std::launch::async, [&] { channel.Send(hopAt(1)); });
  EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
  channel.CloseStopped();
  EXPECT_EQ(sender.wait_for(2s), std::future_status::ready);
}

TEST(HopChannel, TheFirstCloseDecidesTheMark) {
  struct Case {
    const char* name;
    bool first_stopped, second_stopped;
    bool stopped;
  };
  // Each row closes twice. In the second row Close comes first, so the later CloseStopped must
  // leave stopped() false.
  const Case cases[] = {
      {"close", false, false, false},
      {"close, then a stop", false, true, false},
      {"stop, then a close", true, false, true},
      {"stop", true, true, true},
  };
  for (const Case& c : cases) {
    HopChannel channel;
    EXPECT_FALSE(channel.stopped()) << c.name;
    c.first_stopped ? channel.CloseStopped() : channel.Close();
    c.second_stopped ? channel.CloseStopped() : channel.Close();
    EXPECT_TRUE(channel.closed()) << c.name;
    EXPECT_EQ(channel.stopped(), c.stopped) << c.name;
    EXPECT_FALSE(channel.Receive().has_value()) << c.name;
  }
}

// Events are logged by the threads that cause them; a listener logs before
// it receives, so the log cannot race with the hand-over it describes.
TEST(Notify, ServesChannelsInListOrderWaitingForEachReceiver) {
  HopChannel first, second;
  std::atomic<bool> first_receiving{false};
  std::atomic<bool> second_got{false};
  std::atomic<bool> notify_returned{false};
  std::atomic<bool> second_saw_first_receiving{false};
  std::thread second_listener([&] {
    auto hop = second.Receive();
    // Sampled right after the hop arrives: false here would mean the second channel was served
    // before the first receiver was ready.
    second_saw_first_receiving = first_receiving.load();
    second_got = hop && hop->TTL == 7;
  });
  std::thread notifier([&] {
    notify(hopAt(7), {&first, &second});
    notify_returned = true;
  });
  // The second listener is ready, yet it must not get the hop before the
  // first one has taken it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_got);
  EXPECT_FALSE(notify_returned);
  // Must be set before Receive, because taking the hop lets notify move on and the second listener
  // may read the flag immediately.
  first_receiving = true;
  auto hop = first.Receive();
  ASSERT_TRUE(hop.has_value());
  EXPECT_EQ(hop->TTL, 7);
  notifier.join();
  second_listener.join();
  EXPECT_TRUE(second_got);
  EXPECT_TRUE(second_saw_first_receiving);
}

TEST(Notify, ReturnsOnlyOnceTheLastReceiverHasTakenTheHop) {
  HopChannel first, second;
  std::atomic<bool> notify_returned{false};
  std::thread notifier([&] {
    notify(hopAt(9), {&first, &second});
    notify_returned = true;
  });
  ASSERT_TRUE(first.Receive().has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(notify_returned)
      << "notify returned while the second receiver had not taken the hop";
  auto hop = second.Receive();
  notifier.join();
  ASSERT_TRUE(hop.has_value());
  EXPECT_EQ(hop->TTL, 9);
  EXPECT_TRUE(notify_returned);
}

TEST(Notify, CloseAfterNotifyReportsCloseToEveryListener) {
  HopChannel first, second;
  std::vector<std::vector<int64_t>> seen(2);
  std::vector<std::thread> listeners;
  HopChannel* channels[] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value since the loop changes it. Each thread appends only to its
    // own element of a vector sized beforehand, and the results are read after the joins.
    listeners.emplace_back([&, i] {
      while (auto hop = channels[i]->Receive()) seen[i].push_back(hop->TTL);
    });
  }
  notify(hopAt(1), {&first, &second});
  notify(hopAt(2), {&first, &second});
  closeNotify({&first, &second});
  for (auto& t : listeners) t.join();
  EXPECT_EQ(seen[0], (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(seen[1], (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(first.closed());
  EXPECT_TRUE(second.closed());
}

TEST(Notify, EmptyListDoesNothing) {
  auto done = std::async(std::launch::async, [] {
    notify(hopAt(1), {});
    closeNotify({});
  });
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
}

}  // namespace
}  // namespace geotrace
