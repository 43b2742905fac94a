#pragma once

// Address ranges in sorted, disjoint form, searched by binary search: the
// ASN range CSVs, the overlay and the special-purpose registry all become
// one of these per address family.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "geodb/address.h"

namespace geodb::internal {

__extension__ typedef unsigned __int128 Uint128;

inline std::uint32_t V4Key(const IpAddress& address) {
  return std::uint32_t{address.bytes[0]} << 24 | std::uint32_t{address.bytes[1]} << 16 |
         std::uint32_t{address.bytes[2]} << 8 | std::uint32_t{address.bytes[3]};
}

inline Uint128 V6Key(const IpAddress& address) {
  Uint128 key = 0;
  for (std::uint8_t byte : address.bytes) key = key << 8 | byte;
  return key;
}

// Both key types are unsigned; numeric_limits knows no __int128 in strict mode.
template <typename Key>
constexpr Key kMaxKey = static_cast<Key>(~Key{0});
template <typename Key>
constexpr int kKeyBits = static_cast<int>(sizeof(Key) * 8);

template <typename Key, typename Value = std::uint32_t>
struct Range {
  Key first;
  Key last;  // inclusive
  Value value;
};

/// The first and last address of a prefix of `length` bits starting at `first`.
template <typename Key>
Range<Key> PrefixRange(Key first, int length, std::uint32_t value) {
  Key hostMask = length >= kKeyBits<Key> ? Key{0} : static_cast<Key>(kMaxKey<Key> >> length);
  return {first, static_cast<Key>(first | hostMask), value};
}

/// Where given ranges overlap, the one that starts later wins over the rest of
/// its span (so of nested ranges the narrower one, as with prefixes); of equal
/// ranges the one given first.
template <typename Key, typename Value = std::uint32_t>
class RangeTable {
 public:
  RangeTable() = default;

  explicit RangeTable(std::vector<Range<Key, Value>> ranges) {
    auto before = [](const Range<Key, Value>& a, const Range<Key, Value>& b) {
      return a.first != b.first ? a.first < b.first : a.last > b.last;
    };
    // Data files come sorted already; checking is much cheaper than sorting.
    if (!std::is_sorted(ranges.begin(), ranges.end(), before)) {
      std::stable_sort(ranges.begin(), ranges.end(), before);
    }
    std::vector<Range<Key, Value>> open;  // enclosing ranges, innermost last
    Key cursor = 0;                       // first address not yet emitted
    bool exhausted = false;               // everything up to the largest key emitted
    auto closeOne = [&] {
      Range<Key, Value> top = open.back();
      open.pop_back();
      if (exhausted || cursor > top.last) return;
      emit(cursor, top.last, top.value);
      if (top.last == kMaxKey<Key>) {
        exhausted = true;
      } else {
        cursor = top.last + 1;
      }
    };
    const Range<Key, Value>* previous = nullptr;
    for (const Range<Key, Value>& range : ranges) {
      if (previous != nullptr && previous->first == range.first && previous->last == range.last) {
        continue;
      }
      previous = &range;
      while (!open.empty() && open.back().last < range.first) closeOne();
      if (!open.empty() && !exhausted && cursor < range.first) {
        emit(cursor, range.first - 1, open.back().value);
      }
      cursor = range.first;
      exhausted = false;
      open.push_back(range);
    }
    while (!open.empty()) closeOne();
    firsts_.shrink_to_fit();
    entries_.shrink_to_fit();
    if (firsts_.size() < kIndexedFrom) return;
    buckets_.resize(kBuckets + 1);
    std::size_t segment = 0;
    for (std::size_t bucket = 0; bucket <= kBuckets; ++bucket) {
      while (segment < firsts_.size() && bucketOf(firsts_[segment]) < bucket) ++segment;
      buckets_[bucket] = static_cast<std::uint32_t>(segment);
    }
  }

  /// The value of the range holding `key`, or nullptr.
  const Value* Find(Key key) const {
    std::size_t low = 0, high = firsts_.size();
    if (!buckets_.empty()) {
      // Only the segments starting in the key's bucket need a search: when
      // none of them starts at or below the key, the one before them holds it
      // if any does.
      std::size_t bucket = bucketOf(key);
      low = buckets_[bucket];
      high = buckets_[bucket + 1];
    }
    auto it = std::upper_bound(firsts_.begin() + static_cast<std::ptrdiff_t>(low),
                               firsts_.begin() + static_cast<std::ptrdiff_t>(high), key);
    if (it == firsts_.begin()) return nullptr;
    std::size_t index = static_cast<std::size_t>(it - firsts_.begin()) - 1;
    return entries_[index].last >= key ? &entries_[index].value : nullptr;
  }

  std::size_t segments() const { return firsts_.size(); }

 private:
  // Large tables are indexed by the first 16 bits of the segments' first
  // keys: 256 KiB that keep a lookup in the 412,000 IPv4 ASN ranges to a
  // handful of cache lines.
  static constexpr std::size_t kBuckets = 1 << 16;
  static constexpr std::size_t kIndexedFrom = 4096;
  static std::size_t bucketOf(Key key) {
    return static_cast<std::size_t>(key >> (kKeyBits<Key> - 16));
  }

  void emit(Key first, Key last, const Value& value) {
    if (!entries_.empty() && entries_.back().value == value && entries_.back().last + 1 == first &&
        entries_.back().last != kMaxKey<Key>) {
      entries_.back().last = last;
      return;
    }
    firsts_.push_back(first);
    entries_.push_back({last, value});
  }

  // Searched by the first keys alone; the rest of a segment in one cache line.
  struct Entry {
    Key last;
    Value value;
  };
  std::vector<Key> firsts_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> buckets_;  // empty for small tables
};

}  // namespace geodb::internal
