#pragma once

// Who gets a slot when an event loop, or one client address, is at its cap:
// the connection that has shown the least progress is closed to make room.
// A pure function of the connections' states, so that the order is tested
// by a table; the loop describes its connections and closes the one chosen.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace geod {

/// How far one connection has come, as admission sees it.
enum class Progress {
  kSilent,     // nothing received since accept
  kOpening,    // TLS handshake or first bytes under way, or a request head
               // (HTTP/2: a stream whose request is not complete) begun
  kIdle,       // between requests: keep-alive, HTTP/2 without a stream under
               // way, or lingering after its last answer
  kAnswering,  // a request complete and being answered, or output unsent
};

struct AdmissionCandidate {
  Progress progress = Progress::kSilent;
  /// When its present state began (ms, the loop's clock): accept for a
  /// silent or opening connection, the head's first byte for a request
  /// under way, the last traffic for an idle one.
  std::uint64_t since = 0;
};

/// A connection still opening (handshake, request head) is spared this long
/// after it began, before idle ones: a client that does the work finishes
/// its handshake and request in a few round trips, while one that holds a
/// slot open by sending slowly is past it.
inline constexpr std::uint64_t kProgressGraceMs = 1000;

/// Which connections ChooseVictim may pick.
enum class VictimRule {
  kAny,            // any but one answering
  kPastGraceOnly,  // and not one still opening within kProgressGraceMs
};

/// The connection to close so that another gets a slot: first one that has
/// sent nothing (the oldest), then one whose handshake or request head has
/// taken longest beyond kProgressGraceMs, then the idle one quiet the
/// longest, and last the oldest still within its grace (so that clients
/// reconnecting faster than the grace cannot keep every slot young and
/// lock out the rest: the newest is spared longest). A connection
/// answering a request is never chosen; nullopt when every one is such.
std::optional<std::size_t> ChooseVictim(std::span<const AdmissionCandidate> candidates,
                                        std::uint64_t nowMs, VictimRule rule = VictimRule::kAny);

/// Open connections per client address, across the loops, and on which
/// loop they are. A connection beyond the cap is refused unless one of its
/// address makes room. SO_REUSEPORT spreads an address's connections over
/// the loops by their ports, so the newcomer's loop often holds none of a
/// full address's connections, or only one still within its grace (perhaps
/// the one client doing real work): then the newcomer borrows a slot and
/// the loop holding most of the address is asked to close one of them.
/// An address holds at most cap + loops connections, and that only until
/// the loops asked have made room (or, if all of theirs are answering,
/// until those end).
class AddressCounts {
 public:
  AddressCounts(std::size_t cap, unsigned loops) : cap_(cap), loops_(loops) {}
  /// Takes one slot for `key` on `loop`; false when it holds the cap already.
  bool Acquire(const std::string& key, unsigned loop);
  /// Takes one slot beyond the cap, while the borrowed ones are fewer than
  /// the loops: the loop, other than `loop`, that holds most of `key` and
  /// is to close one of them (`loop` itself if one came free meanwhile:
  /// nobody need close one); nullopt (nothing taken) if none may.
  std::optional<unsigned> Borrow(const std::string& key, unsigned loop);
  /// Whether `key` holds borrowed slots still.
  bool AboveCap(const std::string& key);
  void Release(const std::string& key, unsigned loop);

 private:
  struct Count {
    std::size_t total = 0;
    std::vector<std::size_t> perLoop;
  };
  std::size_t cap_;
  unsigned loops_;
  std::mutex mutex_;
  std::unordered_map<std::string, Count> counts_;
};

/// One slot of the per-address count, given back when its connection goes.
class AddressSlot {
 public:
  AddressSlot(AddressCounts* counts, std::string key, unsigned loop)
      : counts_(counts), key_(std::move(key)), loop_(loop) {}
  ~AddressSlot() { Release(); }
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;

  const std::string& key() const { return key_; }
  void Release() {
    if (counts_ != nullptr) counts_->Release(key_, loop_);
    counts_ = nullptr;
  }

 private:
  AddressCounts* counts_;
  std::string key_;
  unsigned loop_;
};

}  // namespace geod
