#include "cmd/geod/admission.h"

namespace geod {
namespace {

// Lower goes first; kNever is never chosen.
constexpr int kNever = 4;

int rank(const AdmissionCandidate& candidate, std::uint64_t now) {
  switch (candidate.progress) {
    case Progress::kSilent:
      return 0;
    case Progress::kOpening:
      return now >= candidate.since && now - candidate.since >= kProgressGraceMs ? 1 : 3;
    case Progress::kIdle:
      return 2;
    case Progress::kAnswering:
      return kNever;
  }
  return kNever;
}

}  // namespace

std::optional<std::size_t> ChooseVictim(std::span<const AdmissionCandidate> candidates,
                                        std::uint64_t nowMs) {
  std::optional<std::size_t> victim;
  int victimRank = kNever;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    int r = rank(candidates[i], nowMs);
    if (r < victimRank ||
        (r == victimRank && r != kNever && candidates[i].since < candidates[*victim].since)) {
      victim = i;
      victimRank = r;
    }
  }
  return victim;
}

bool AddressCounts::Acquire(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::size_t& count = counts_[key];
  if (count >= cap_) return false;
  ++count;
  return true;
}

void AddressCounts::Release(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

}  // namespace geod
