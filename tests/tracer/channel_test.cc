#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tracer/channel.h"

namespace geotrace {
namespace {

using namespace std::chrono_literals;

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
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(HopChannel, HopsArriveInOrderOfSending) {
  HopChannel channel;
  std::thread sender([&] {
    for (int64_t ttl = 1; ttl <= 50; ++ttl) channel.Send(hopAt(ttl));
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
  auto waiting = std::async(std::launch::async, [&] { return channel.Receive(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  channel.Close();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel.Receive().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(Notify, ServesChannelsInListOrderWaitingForEachReceiver) {
  HopChannel first, second;
  std::mutex log_mutex;
  std::vector<std::string> log;
  auto record = [&](const std::string& what) {
    std::lock_guard lock(log_mutex);
    log.push_back(what);
  };
  std::thread second_listener([&] {
    auto hop = second.Receive();
    record("second got " + std::to_string(hop ? hop->TTL : -1));
  });
  std::thread notifier([&] {
    notify(hopAt(7), {&first, &second});
    record("notify returned");
  });
  // The second listener is ready, yet it must not get the hop before the
  // first one has taken it.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(log_mutex);
    EXPECT_TRUE(log.empty());
  }
  auto hop = first.Receive();
  record("first got " + std::to_string(hop ? hop->TTL : -1));
  notifier.join();
  second_listener.join();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "first got 7");
  EXPECT_EQ(log[1], "second got 7");
  EXPECT_EQ(log[2], "notify returned");
}

TEST(Notify, CloseAfterNotifyReportsCloseToEveryListener) {
  HopChannel first, second;
  std::vector<std::vector<int64_t>> seen(2);
  std::vector<std::thread> listeners;
  HopChannel* channels[] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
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
