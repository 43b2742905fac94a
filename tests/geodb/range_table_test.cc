/*
 * Checks RangeTable lookups in two ways. Small and boundary tables are compared key by key with a
 * linear scan that states the rule directly, while the prefix and large-table tests take the
 * expected answer from how their ranges were laid out. Random tables come from fixed seeds and
 * plain remainders, so a failing one returns on the next run. A fatal assertion in a helper ends
 * that helper but not the test calling it.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "geodb/ranges.h"

namespace geodb::internal {
namespace {

// The rule a range table keeps, stated the slow way: of the ranges holding a
// key, the one starting last wins; of those, the shortest; of equal ones, the
// first given.
template <typename Key>
const Range<Key>* naiveWinner(const std::vector<Range<Key>>& ranges, Key key) {
  const Range<Key>* best = nullptr;
  for (const Range<Key>& r : ranges) {
    if (key < r.first || key > r.last) continue;
    // Both comparisons are strict, so a tie keeps the range met first. For key 10 in [5,20]=0,
    // [8,15]=1, [8,12]=2, [8,12]=3 the scan moves to 1 for the later start, then to 2 for the
    // nearer end, and passes over 3.
    if (best == nullptr || r.first > best->first ||
        (r.first == best->first && r.last < best->last)) {
      best = &r;
    }
  }
  return best;
}

template <typename Key>
void expectSameAsNaive(const std::vector<Range<Key>>& ranges, Key from, Key to) {
  RangeTable<Key> table(ranges);
  // The exit test stands after the body because the last key may be the largest one, where a key
  // <= to condition would hold for every key and the loop would wrap to 0. It needs from <= to.
  for (Key key = from;; ++key) {
    const Range<Key>* winner = naiveWinner(ranges, key);
    const std::uint32_t* found = table.Find(key);
    if (winner == nullptr) {
      EXPECT_EQ(found, nullptr) << "key " << static_cast<unsigned long long>(key);
    } else {
      ASSERT_NE(found, nullptr) << "key " << static_cast<unsigned long long>(key);
      EXPECT_EQ(*found, winner->value) << "key " << static_cast<unsigned long long>(key);
    }
    if (key == to) break;
  }
}

TEST(RangeTable, OverlappingNestedAndEqualRangesAgreeWithTheRule) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 300; ++round) {
    std::vector<Range<std::uint32_t>> ranges;
    int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      std::uint32_t a = random() % 64, b = random() % 64;
      if (a > b) std::swap(a, b);
      ranges.push_back({a, b, static_cast<std::uint32_t>(i)});
      // An exact duplicate gets a value of 100 or more, which no i below 12 reaches, so a table
      // that preferred the later twin would return a visibly wrong value.
      if (random() % 5 == 0) ranges.push_back({a, b, static_cast<std::uint32_t>(100 + i)});
    }
    expectSameAsNaive<std::uint32_t>(ranges, 0, 70);
    if (HasFailure()) return;
  }
}

TEST(RangeTable, RangesReachingTheEndsOfTheKeySpace) {
  constexpr std::uint32_t kMax = 0xFFFFFFFF;
  // The winners are 4 at key 0, 1 for keys 1 to 4, 5 from 5 to kMax - 11, 2 from kMax - 10 to kMax
  // - 1, and 3 at kMax.
  std::vector<Range<std::uint32_t>> ranges = {
      {0, kMax, 1}, {kMax - 10, kMax, 2}, {kMax, kMax, 3}, {0, 0, 4}, {5, kMax - 5, 5}};
  expectSameAsNaive<std::uint32_t>(ranges, 0, 20);
  expectSameAsNaive<std::uint32_t>(ranges, kMax - 20, kMax);

  Uint128 max128 = kMaxKey<Uint128>;
  std::vector<Range<Uint128>> wide = {{0, max128, 1}, {max128 - 3, max128, 2}, {max128, max128, 3}};
  expectSameAsNaive<Uint128>(wide, max128 - 10, max128);
  expectSameAsNaive<Uint128>(wide, 0, 5);
  EXPECT_EQ(RangeTable<Uint128>(std::vector<Range<Uint128>>{}).Find(0), nullptr);
}

TEST(RangeTable, PrefixesNestAsLongestPrefixMatch) {
  // 10.0.0.0/8 ⊃ 10.1.0.0/16 ⊃ 10.1.2.0/24, given widest last.
  std::vector<Range<std::uint32_t>> ranges = {PrefixRange<std::uint32_t>(0x0A010200, 24, 24),
                                              PrefixRange<std::uint32_t>(0x0A000000, 8, 8),
                                              PrefixRange<std::uint32_t>(0x0A010000, 16, 16)};
  RangeTable<std::uint32_t> table(ranges);
  struct Case {
    std::uint32_t key;
    std::uint32_t expected;
  };
  for (Case c : {Case{0x0A000000, 8},
                 {0x0A0100FF, 16},
                 {0x0A010200, 24},
                 {0x0A0102FF, 24},
                 {0x0A010300, 16},
                 {0x0A01FFFF, 16},
                 {0x0A020000, 8},
                 {0x0AFFFFFF, 8}}) {
    const std::uint32_t* found = table.Find(c.key);
    ASSERT_NE(found, nullptr) << std::hex << c.key;
    EXPECT_EQ(*found, c.expected) << std::hex << c.key;
  }
  EXPECT_EQ(table.Find(0x09FFFFFF), nullptr);
  EXPECT_EQ(table.Find(0x0B000000), nullptr);
}

// Large tables are searched through an index by the keys' first 16 bits;
// disjoint random ranges make the expected answer plain.
template <typename Key>
void expectIndexedTableFinds(int shift) {
  std::mt19937_64 random(7);
  std::vector<Range<Key>> ranges;
  Key next = static_cast<Key>(random() % 1000);
  for (std::uint32_t i = 0; i < 20000; ++i) {
    Key length = random() % 3 == 0 ? static_cast<Key>(random() % 4)
                                   : static_cast<Key>(static_cast<Key>(random() % 50000) << shift);
    Key gap =
        random() % 2 == 0 ? Key{1} : static_cast<Key>(static_cast<Key>(random() % 50000) << shift);
    ranges.push_back({next, static_cast<Key>(next + length), i});
    // With shift 0 a step adds at most 49999 + 49999 keys, so 20000 steps stay below 2^31 and
    // 32-bit keys do not wrap.
    next = static_cast<Key>(next + length + gap);
  }
  RangeTable<Key> table(ranges);
  for (const Range<Key>& range : ranges) {
    for (Key key : {range.first, range.last,
                    static_cast<Key>(range.first + (range.last - range.first) / 2)}) {
      const std::uint32_t* found = table.Find(key);
      ASSERT_NE(found, nullptr);
      ASSERT_EQ(*found, range.value);
    }
    // A range's value is its index, so value + 1 names its successor. Where the successor starts
    // at last + 1 there is no uncovered key between them, and the two miss checks are left out.
    if (range.value + 1 < ranges.size() && ranges[range.value + 1].first > range.last + 1) {
      ASSERT_EQ(table.Find(static_cast<Key>(range.last + 1)), nullptr);
      ASSERT_EQ(table.Find(static_cast<Key>(ranges[range.value + 1].first - 1)), nullptr);
    }
  }
  EXPECT_EQ(table.Find(static_cast<Key>(ranges.back().last + 1)), nullptr);
  if (ranges.front().first > 0) {
    EXPECT_EQ(table.Find(0), nullptr);
  }
}

TEST(RangeTable, IndexedLargeTables) {
  expectIndexedTableFinds<std::uint32_t>(0);
  // Unshifted, these 128-bit keys would stay below 2^31 and share the same first 16 bits. Shifting
  // by 90 lets the running sum reach the bits the index looks at, still without passing 2^121.
  expectIndexedTableFinds<Uint128>(90);
}

}  // namespace
}  // namespace geodb::internal
