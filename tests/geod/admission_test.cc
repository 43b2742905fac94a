// Admission: which connection is closed to make room, by a table of the
// connections' states and the one chosen.
#include "cmd/geod/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace geod {
namespace {

// Checks two decisions about making room. ChooseVictim gets a list of connection states, a fixed
// clock and optionally a rule, and must return the index of the connection to close, or nothing.
// AddressCounts is then driven through one long sequence in which each step starts from the counts
// that the earlier ones left, so a row moved or dropped there changes what the later rows should
// expect.
constexpr std::uint64_t kNow = 100'000;
constexpr std::uint64_t kGrace = kProgressGraceMs;

// The helpers turn an age into the time the state began: idle(20'000) began at 80'000. The
// subtraction is unsigned, so an age above kNow would wrap to a time far ahead.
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
  // Together the rows fix a ranking: silent, then heads at or past the grace, then idle, then
  // heads within it, and answering not at all; inside a rank the oldest goes. No row expects index
  // 0, so a function that just returned the first entry would fail.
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
  // Taken as an unsigned difference the age would be 2^64 - 5, past the grace, and index 0 would
  // win over the idle connection.
  EXPECT_EQ(ChooseVictim(connections, kNow), std::optional<std::size_t>(1));
}

TEST(AdmissionTest, WithinGraceIsLeftAloneWhenOnlyThosePastItMayGo) {
  const std::vector<Case> cases = {
      {"only heads within their grace", {opening(10), opening(kGrace - 1)}, std::nullopt},
      {"within its grace and answering", {opening(10), answering(9'000)}, std::nullopt},
      {"past its grace, beside newer ones", {opening(10), opening(kGrace), opening(20)}, 1},
      {"idle before one within its grace", {opening(kGrace - 1), idle(1)}, 1},
      {"silent is never within a grace", {opening(5), silent(1)}, 1},
  };
  for (const Case& c : cases) {
    // This rule removes the last resort: two heads within their grace give nothing here, while the
    // default rule closes the older.
    EXPECT_EQ(ChooseVictim(c.connections, kNow, VictimRule::kPastGraceOnly), c.victim) << c.what;
  }
}

// One address over three loops, with a cap of 4: where its connections are
// decides which loop is asked to make room for a newcomer beyond the cap.
TEST(AdmissionTest, AnAddressAtItsCapBorrowsFromTheLoopHoldingMostOfIt) {
  struct Step {
    std::string what;
    enum { kAcquire, kBorrow, kRelease, kAboveCap } op;
    unsigned loop;
    bool taken;                     // kAcquire: the slot was taken; kAboveCap: it is
    std::optional<unsigned> asked;  // kBorrow: the loop asked to make room
  };
  // The slots held by loops 0, 1 and 2 are 2,0,2 after the acquires; three borrows make them
  // 2,1,2, then 3,1,2, then 3,1,3. That is seven, the cap of 4 plus one for each loop, so the next
  // borrow gets nothing. The releases leave 0,1,1 and the last two rows end at 1,1,2.
  const std::vector<Step> steps = {
      {"first on loop 0", Step::kAcquire, 0, true, {}},
      {"second on loop 2", Step::kAcquire, 2, true, {}},
      {"third on loop 2", Step::kAcquire, 2, true, {}},
      {"fourth on loop 0", Step::kAcquire, 0, true, {}},
      {"fifth refused: at the cap", Step::kAcquire, 1, false, {}},
      {"loop 1 holds none: loop 0 or 2, the first of the most", Step::kBorrow, 1, true, 0},
      {"loop 0 holds two of five, loop 1 one, loop 2 two", Step::kBorrow, 0, true, 2},
      {"loop 2 asks loop 0, which holds most", Step::kBorrow, 2, true, 0},
      {"three borrowed, as many as the loops: no more", Step::kBorrow, 1, false, std::nullopt},
      {"borrowed slots held", Step::kAboveCap, 0, true, {}},
      {"one goes from loop 1", Step::kRelease, 1, true, {}},
      {"still above the cap", Step::kAcquire, 1, false, {}},
      {"a borrow again, from loop 0", Step::kBorrow, 1, true, 0},
      {"three go from loop 0", Step::kRelease, 0, true, {}},
      {"", Step::kRelease, 0, true, {}},
      {"", Step::kRelease, 0, true, {}},
      {"two go from loop 2", Step::kRelease, 2, true, {}},
      {"", Step::kRelease, 2, true, {}},
      {"no slot borrowed now: a loop asked need close nothing", Step::kAboveCap, 0, false, {}},
      {"below the cap again", Step::kAcquire, 0, true, {}},
      {"a borrow below the cap takes a free slot, asking nobody else", Step::kBorrow, 2, true, 2},
  };
  AddressCounts counts(4, 3);
  // The length is passed because the second byte is zero; from the pointer alone the string would
  // end after one byte.
  const std::string key("\xc0\x00\x02\x01", 4);  // 192.0.2.1 as the loop keys it
  for (const Step& step : steps) {
    switch (step.op) {
      case Step::kAcquire:
        EXPECT_EQ(counts.Acquire(key, step.loop), step.taken) << step.what;
        break;
      case Step::kBorrow:
        EXPECT_EQ(counts.Borrow(key, step.loop), step.asked) << step.what;
        break;
      case Step::kRelease:
        counts.Release(key, step.loop);
        break;
      case Step::kAboveCap:
        EXPECT_EQ(counts.AboveCap(key), step.taken) << step.what;
        break;
    }
  }
  EXPECT_TRUE(counts.Acquire("another address", 1)) << "each address has its own count";
  // An address without a count gets nothing, unlike the last row above, where a counted address
  // below its cap is given the asking loop's own number.
  EXPECT_EQ(counts.Borrow("an address with none", 1), std::nullopt);
}

}  // namespace
}  // namespace geod
