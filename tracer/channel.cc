/*
 * Hands hops from a trace to a listener one at a time: Send blocks until its hop is taken or the
 * channel is closed. One mutex guards the slot, counters and flags, and one condition variable
 * wakes both sides. Closing is final and drops a hop not yet taken.
 */
#include "tracer/channel.h"

namespace geotrace {

void HopChannel::Send(const TracerouteHop& hop) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  slot_ = hop;
  const uint64_t ticket = ++sent_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return taken_ >= ticket || closed_; });
  slot_.reset();
}

std::optional<TracerouteHop> HopChannel::Receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (slot_ && taken_ < sent_) || closed_; });
  if (closed_ || !slot_) return std::nullopt;  // not closed: the wait saw a hop
  TracerouteHop hop = std::move(*slot_);
  slot_.reset();
  ++taken_;
  changed_.notify_all();
  return hop;
}

void HopChannel::Close() { close(false); }

void HopChannel::CloseStopped() { close(true); }

void HopChannel::close(bool stopped) {
  std::lock_guard lock(mutex_);
  // The first close decides `stopped_`; CloseStopped after Close changes nothing.
  if (closed_) return;
  closed_ = true;
  stopped_ = stopped;
  changed_.notify_all();
}

bool HopChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool HopChannel::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void notify(const TracerouteHop& hop, const HopChannels& channels) {
  for (HopChannel* channel : channels) channel->Send(hop);
}

void closeNotify(const HopChannels& channels) {
  for (HopChannel* channel : channels) channel->Close();
}

}  // namespace geotrace
