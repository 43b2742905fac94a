#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "tracer/hop.h"

namespace geotrace {

/// An unbuffered, closable hand-over of hops from one sender thread to one
/// receiver thread. Send completes only once the receiver has taken that very
/// hop, so at most one hop is ever in transit.
class HopChannel {
 public:
  HopChannel() = default;
  HopChannel(const HopChannel&) = delete;
  HopChannel& operator=(const HopChannel&) = delete;

  /// Blocks until the receiver has taken `hop`. Returns at once, dropping the
  /// hop, if the channel is or becomes closed first.
  void Send(const TracerouteHop& hop);

  /// Blocks until a hop is sent and returns it; returns std::nullopt at once
  /// once the channel is closed.
  std::optional<TracerouteHop> Receive();

  /// Wakes a waiting receiver (and sender) with the closed mark: the normal
  /// end of the hops. Idempotent.
  void Close();

  /// Closes as Close does, with the mark of a stopped stream (a trace that
  /// failed): the receiver ends without what it does at a normal end. Mark
  /// and close are one step, so a receiver that Receive wakes with
  /// std::nullopt always sees the mark. Of two closes the first counts.
  void CloseStopped();

  bool closed() const;
  /// True when the channel was closed by CloseStopped.
  bool stopped() const;

 private:
  void close(bool stopped);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<TracerouteHop> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
};

using HopChannels = std::vector<HopChannel*>;

/// Sends a copy of `hop` to each channel in list order, waiting for each
/// receiver before serving the next.
void notify(const TracerouteHop& hop, const HopChannels& channels);

/// Closes each channel in list order.
void closeNotify(const HopChannels& channels);

}  // namespace geotrace
