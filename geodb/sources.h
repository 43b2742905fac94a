#pragma once

// The kinds of data a Database merges, each loaded into memory of its own.

#include <maxminddb.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "geodb/database.h"
#include "geodb/file_copy.h"
#include "geodb/ranges.h"

namespace geodb::internal {

/// A loaded file's provenance as the answers' "source" names it: {"file":
/// NAME,"package":...,"version":...,"built_at":...}, without the package
/// and version where unknown.
std::string SourceObjectJson(const LoadedFile& file);

/// Splits one CSV line (without its line break) into `fields`, RFC 4180
/// quoting: a field in double quotes may hold commas, and "" stands for one
/// quote. False for a quote that is not closed or is followed by other text.
bool SplitCsvLine(std::string_view line, std::vector<std::string>& fields);

/// English short names of ISO 3166-1 alpha-2 codes, from iso-codes' JSON.
class CountryNames {
 public:
  static geotrace::Result<CountryNames> Load(const std::string& path);
  /// The name, or the code itself when it has none (e.g. a user-assigned code).
  std::string NameOf(std::string_view code) const;

 private:
  std::vector<std::string> names_ = std::vector<std::string>(26 * 26);
};

/// One MaxMind DB file, served from its private copy.
class MmdbSource {
 public:
  enum class Layout { kMaxMind, kDbIp };

  static geotrace::Result<std::unique_ptr<MmdbSource>> Open(const std::string& path, FileCopy copy);
  ~MmdbSource();
  MmdbSource(const MmdbSource&) = delete;
  MmdbSource& operator=(const MmdbSource&) = delete;

  /// Fills the fields of `location` that are still empty; true when the file
  /// holds a record for this address.
  bool Fill(const IpAddress& address, const CountryNames& names, Location& location) const;
  std::string Describe() const;
  bool hasIpv6() const { return mmdb_.metadata.ip_version == 6; }
  /// The metadata's build_epoch: when the file was built.
  std::int64_t builtAt() const { return static_cast<std::int64_t>(mmdb_.metadata.build_epoch); }

 private:
  MmdbSource() = default;
  struct Fields;
  // Every field that `record` of this file holds.
  Fields decode(const MMDB_entry_s& record, const CountryNames& names) const;
  std::string path_;
  // Unique among all files ever opened by the process: what tells one file's
  // records from another's in the per-thread cache of decoded records.
  std::uint64_t id_ = 0;
  MMDB_s mmdb_{};
  bool open_ = false;
  bool ipv4Data_ = true;  // false: an IPv6 tree with nothing under ::/96
  Layout layout_ = Layout::kMaxMind;
};

/// Range tables, one per family.
template <typename Value = std::uint32_t>
class RangeSource {
 public:
  std::size_t v4Segments() const { return v4_.segments(); }
  std::size_t v6Segments() const { return v6_.segments(); }

 protected:
  const Value* find(const IpAddress& address) const {
    return address.v4 ? v4_.Find(V4Key(address)) : v6_.Find(V6Key(address));
  }
  RangeTable<std::uint32_t, Value> v4_;
  RangeTable<Uint128, Value> v6_;
};

struct AsnRecord {
  std::uint32_t asn;
  std::uint32_t organisation;  // index into AsnSource's organisation names
  bool operator==(const AsnRecord&) const = default;
};

/// ASN ranges from a CSV of lines "start,end,asn,organisation".
class AsnSource : public RangeSource<AsnRecord> {
 public:
  static geotrace::Result<std::unique_ptr<AsnSource>> Parse(const std::string& path,
                                                            std::string_view text);
  bool Fill(const IpAddress& address, Location& location) const;
  std::string Describe() const;

 private:
  std::string path_;
  std::size_t ranges_ = 0;
  std::string organisations_;  // all names, back to back
  std::vector<std::uint32_t> organisationStarts_;
  std::size_t lines_ = 0, skipped_ = 0;
};

/// The deployer's own networks: a CSV whose header names its columns.
class Overlay : public RangeSource<> {
 public:
  static geotrace::Result<std::unique_ptr<Overlay>> Parse(const std::string& path,
                                                          std::string_view text);
  /// True when a network of the overlay holds the address.
  bool Fill(const IpAddress& address, Location& location) const;
  std::string Describe() const;

 private:
  std::string path_;
  std::vector<Location> records_;
};

/// The IANA special-purpose registries, for addresses no data covers.
class SpecialPurpose : public RangeSource<> {
 public:
  SpecialPurpose();
  struct Entry {
    std::string_view network;
    std::string_view name;
    std::string_view reference;
  };
  /// The most specific entry holding the address, or nullptr.
  const Entry* Find(const IpAddress& address) const;
};

/// Reads one network "ADDRESS/LENGTH" (or a bare address, a single host);
/// host bits must be zero.
geotrace::Error ParseNetwork(std::string_view text, IpAddress& address, int& length);

}  // namespace geodb::internal
