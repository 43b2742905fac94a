/*
 * Picks the connection that gives way when slots run out, and counts the slots each address holds.
 * ChooseVictim keeps no state, while AddressCounts changes its total and per-loop counts together
 * under one mutex. Each successful Acquire or Borrow needs one Release with the same key and loop.
 */
#include "cmd/geod/admission.h"

namespace geod {
namespace {

// Lower goes first; kNever is never chosen, kWithinGrace only under
// VictimRule::kAny.
constexpr int kWithinGrace = 3;
constexpr int kNever = 4;

int rank(const AdmissionCandidate& candidate, std::uint64_t now) {
  switch (candidate.progress) {
    case Progress::kSilent:
      return 0;
    case Progress::kOpening:
      // Testing the order first keeps the unsigned subtraction from wrapping; a start later than
      // now counts as within grace.
      return now >= candidate.since && now - candidate.since >= kProgressGraceMs ? 1 : kWithinGrace;
    case Progress::kIdle:
      return 2;
    case Progress::kAnswering:
      return kNever;
  }
  return kNever;
}

}  // namespace

std::optional<std::size_t> ChooseVictim(std::span<const AdmissionCandidate> candidates,
                                        std::uint64_t nowMs, VictimRule rule) {
  std::optional<std::size_t> victim;
  int victimRank = kNever;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    int r = rank(candidates[i], nowMs);
    if (r == kWithinGrace && rule == VictimRule::kPastGraceOnly) r = kNever;
    // A tie below kNever implies a victim is already set, so dereferencing it is valid.
    if (r < victimRank ||
        (r == victimRank && r != kNever && candidates[i].since < candidates[*victim].since)) {
      victim = i;
      victimRank = r;
    }
  }
  return victim;
}

bool AddressCounts::Acquire(const std::string& key, unsigned loop) {
  std::lock_guard lock(mutex_);
  Count& count = counts_[key];
  if (count.total >= cap_) return false;
  if (count.perLoop.empty()) count.perLoop.resize(loops_);
  ++count.total;
  ++count.perLoop[loop];
  return true;
}

std::optional<unsigned> AddressCounts::Borrow(const std::string& key, unsigned loop) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  // With a cap of 10 and 4 loops, borrowing stops at a total of 14.
  if (it == counts_.end() || it->second.total >= cap_ + loops_) return std::nullopt;
  Count& count = it->second;
  std::optional<unsigned> asked = loop;  // one came free meanwhile: nobody is asked
  if (count.total >= cap_) {
    asked.reset();
    for (unsigned other = 0; other < count.perLoop.size(); ++other) {
      // On a tie the lowest-numbered loop is asked: counts {1, 5, 5} with newcomer loop 0 give
      // loop 1.
      if (other != loop && count.perLoop[other] > 0 &&
          (!asked || count.perLoop[other] > count.perLoop[*asked])) {
        asked = other;
      }
    }
    // Nothing has been counted yet, so refusing here needs no undo.
    if (!asked) return std::nullopt;
  }
  ++count.total;
  ++count.perLoop[loop];
  return asked;
}

bool AddressCounts::AboveCap(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  return it != counts_.end() && it->second.total > cap_;
}

void AddressCounts::Release(const std::string& key, unsigned loop) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  --it->second.perLoop[loop];
  // Dropping the entry at zero keeps the map from growing with every address seen.
  if (--it->second.total == 0) counts_.erase(it);
}

}  // namespace geod
