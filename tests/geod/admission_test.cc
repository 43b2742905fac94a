// Admission: which connection is closed to make room, by a table of the
// connections' states and the one chosen.
#include "cmd/geod/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace geod {
namespace {

constexpr std::uint64_t kNow = 100'000;
constexpr std::uint64_t kGrace = kProgressGraceMs;

AdmissionCandidate silent(std::uint64_t ago) { return {Progress::kSilent, kNow - ago}; }
AdmissionCandidate opening(std::uint64_t ago) { return {Progress::kOpening, kNow - ago}; }
AdmissionCandidate idle(std::uint64_t ago) { return {Progress::kIdle, kNow - ago}; }
AdmissionCandidate answering(std::uint64_t ago) { return {Progress::kAnswering, kNow - ago}; }

struct Case {
  std::string what;
  std::vector<AdmissionCandidate> connections;
  std::optional<std::size_t> victim;
};

TEST(AdmissionTest, ChoosesTheConnectionThatHasShownLeastProgress) {
  const std::vector<Case> cases = {
      {"no connection", {}, std::nullopt},
      {"a silent one before a slow head and an idle one",
       {idle(20'000), opening(5'000), silent(10)},
       2},
      {"the oldest of the silent ones", {silent(10), silent(3'000), silent(200)}, 1},
      {"a slow head before an idle keep-alive", {idle(9'000), opening(kGrace + 1)}, 1},
      {"the head that has taken longest", {opening(2'000), opening(8'000), opening(4'000)}, 1},
      {"a head exactly at its grace", {idle(1), opening(kGrace)}, 1},
      {"a head within its grace is spared for an idle one", {opening(kGrace - 1), idle(1)}, 1},
      {"the idle one quiet the longest", {idle(100), idle(7'000), idle(3'000)}, 1},
      {"only heads within their grace: the oldest", {opening(0), opening(kGrace - 1)}, 1},
      {"within its grace, last", {opening(10), idle(1), opening(kGrace - 1)}, 1},
      {"answering is never closed, however old", {answering(60'000), answering(1)}, std::nullopt},
      {"answering spared for a head within its grace", {answering(60'000), opening(10)}, 1},
      {"answering spared for an idle one", {answering(60'000), idle(1)}, 1},
      {"a full loop of the mixed attack and one answering client",
       {opening(10), answering(5), opening(3'000), silent(1'500), idle(25'000), opening(9'000)},
       3},
      {"the mixed attack without silent ones",
       {opening(10), answering(5), opening(3'000), idle(25'000), opening(9'000)},
       4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseVictim(c.connections, kNow), c.victim) << c.what;
  }
}

TEST(AdmissionTest, AClockBeforeAConnectionsStartDoesNotMakeItOld) {
  // A state stamped after the caller's `now` (read earlier in the turn) is
  // within its grace, not 2^64 ms old.
  const std::vector<AdmissionCandidate> connections = {{Progress::kOpening, kNow + 5}, idle(1)};
  EXPECT_EQ(ChooseVictim(connections, kNow), std::optional<std::size_t>(1));
}

}  // namespace
}  // namespace geod
