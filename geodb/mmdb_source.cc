// MaxMind DB files through libmaxminddb, opened on their private copy.
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "geodb/sources.h"

namespace geodb::internal {
namespace {

int codeIndex(std::string_view code) {
  if (code.size() != 2) return -1;
  auto letter = [](char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' : -1;
  };
  int a = letter(code[0]), b = letter(code[1]);
  return a < 0 || b < 0 ? -1 : a * 26 + b;
}

// A value found along `path` (NULL-terminated) in the record, by its type.
bool valueAt(const MMDB_entry_s& record, const char* const* path, MMDB_entry_data_s& data) {
  MMDB_entry_s start = record;
  return MMDB_aget_value(&start, &data, path) == MMDB_SUCCESS && data.has_data;
}

std::string_view stringAt(const MMDB_entry_s& record, const char* const* path) {
  MMDB_entry_data_s data;
  if (!valueAt(record, path, data) || data.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  return {data.utf8_string, data.data_size};
}

bool numberAt(const MMDB_entry_s& record, const char* const* path, std::uint64_t& number) {
  MMDB_entry_data_s data;
  if (!valueAt(record, path, data)) return false;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      number = data.uint16;
      return true;
    case MMDB_DATA_TYPE_UINT32:
      number = data.uint32;
      return true;
    case MMDB_DATA_TYPE_UINT64:
      number = data.uint64;
      return true;
    case MMDB_DATA_TYPE_INT32:
      if (data.int32 < 0) return false;
      number = static_cast<std::uint64_t>(data.int32);
      return true;
    default:
      return false;
  }
}

// A float (DB-IP's type) is taken at its own precision: 52.5244f is 52.5244,
// not the 52.524398803710938 of its exact value.
std::optional<double> degreesAt(const MMDB_entry_s& record, const char* const* path) {
  MMDB_entry_data_s data;
  if (!valueAt(record, path, data)) return std::nullopt;
  if (data.type == MMDB_DATA_TYPE_DOUBLE) return data.double_value;
  if (data.type != MMDB_DATA_TYPE_FLOAT) return std::nullopt;
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, data.float_value);
  double value = 0;
  std::from_chars(text, written.ptr, value);
  return value;
}

// Both numbers, each within its range, or none.
std::optional<Coordinates> coordinatesAt(const MMDB_entry_s& record, const char* const* latitude,
                                         const char* const* longitude) {
  std::optional<double> lat = degreesAt(record, latitude);
  std::optional<double> lon = degreesAt(record, longitude);
  if (!lat || !lon || !(*lat >= -90 && *lat <= 90) || !(*lon >= -180 && *lon <= 180)) {
    return std::nullopt;
  }
  return Coordinates{*lat, *lon};
}

bool hasKey(const MMDB_entry_s& record, const char* key, int type) {
  const char* path[] = {key, nullptr};
  MMDB_entry_data_s data;
  return valueAt(record, path, data) && (type < 0 || static_cast<int>(data.type) == type);
}

// Paths of the two layouts.
const char* const kCountryName[] = {"country", "names", "en", nullptr};
const char* const kCountryCode[] = {"country", "iso_code", nullptr};
const char* const kCityName[] = {"city", "names", "en", nullptr};
const char* const kSubdivisionName[] = {"subdivisions", "0", "names", "en", nullptr};
const char* const kContinentName[] = {"continent", "names", "en", nullptr};
const char* const kTimeZone[] = {"location", "time_zone", nullptr};
const char* const kPostalCode[] = {"postal", "code", nullptr};
const char* const kAsNumber[] = {"autonomous_system_number", nullptr};
const char* const kAsOrganisation[] = {"autonomous_system_organization", nullptr};
const char* const kDbIpCountryCode[] = {"country_code", nullptr};
const char* const kDbIpState[] = {"state1", nullptr};
const char* const kDbIpCity[] = {"city", nullptr};
const char* const kDbIpPostcode[] = {"postcode", nullptr};
const char* const kDbIpTimezone[] = {"timezone", nullptr};
const char* const kLatitude[] = {"location", "latitude", nullptr};
const char* const kLongitude[] = {"location", "longitude", nullptr};
const char* const kDbIpLatitude[] = {"latitude", nullptr};
const char* const kDbIpLongitude[] = {"longitude", nullptr};

// Up to `wanted` data records of the file, reached by walking its search tree
// from the root; fails when the tree or a record cannot be read.
geotrace::Error sampleRecords(MMDB_s& mmdb, std::size_t wanted, std::vector<MMDB_entry_s>& out) {
  std::vector<std::uint32_t> pending{0};
  std::size_t visited = 0;
  // Enough to reach records in any real file; bounds the walk over a huge
  // tree that holds little.
  constexpr std::size_t kMaxNodes = 1 << 16;
  while (!pending.empty() && out.size() < wanted && visited < kMaxNodes) {
    std::uint32_t node = pending.back();
    pending.pop_back();
    ++visited;
    MMDB_search_node_s search{};
    int status = MMDB_read_node(&mmdb, node, &search);
    if (status != MMDB_SUCCESS)
      return geotrace::Error(std::string("search tree: ") + MMDB_strerror(status));
    for (int side = 1; side >= 0; --side) {
      std::uint8_t type = side ? search.right_record_type : search.left_record_type;
      std::uint64_t record = side ? search.right_record : search.left_record;
      const MMDB_entry_s& entry = side ? search.right_record_entry : search.left_record_entry;
      if (type == MMDB_RECORD_TYPE_SEARCH_NODE) {
        pending.push_back(static_cast<std::uint32_t>(record));
      } else if (type == MMDB_RECORD_TYPE_DATA) {
        out.push_back(entry);
      } else if (type == MMDB_RECORD_TYPE_INVALID) {
        return geotrace::Error("search tree points outside the file");
      }
    }
  }
  return {};
}

// Whether an IPv6 tree holds anything for IPv4 addresses, which live under
// ::/96. Files of IPv6 networks alone then cost an IPv4 lookup nothing.
bool holdsIpv4(MMDB_s& mmdb) {
  std::uint32_t node = 0;
  for (int depth = 0; depth < 96; ++depth) {
    MMDB_search_node_s search{};
    if (MMDB_read_node(&mmdb, node, &search) != MMDB_SUCCESS) return true;
    if (search.left_record_type != MMDB_RECORD_TYPE_SEARCH_NODE) {
      return search.left_record_type == MMDB_RECORD_TYPE_DATA;
    }
    node = static_cast<std::uint32_t>(search.left_record);
  }
  return true;
}

// A lookup walks some 24 levels of the search tree at random places in a
// file of 60-70 MB: with 4 KiB pages nearly every level costs a TLB miss as
// well as a cache miss (IPv4 lookups took 2.7 µs, 1.7 µs with huge pages). So
// the mapping libmaxminddb made of the copy is replaced, at the same address
// (its pointers stay valid), by anonymous memory that may use transparent huge
// pages, filled from the copy. Where any step fails the copy stays mapped as
// it was: slower, not wrong.
void moveToHugePages(MMDB_s& mmdb, std::string_view copy) {
  constexpr std::uintptr_t kHugePage = 2u << 20;
  std::size_t size = copy.size();
  if (static_cast<std::size_t>(mmdb.file_size) != size || size < 2 * kHugePage) return;
  auto target = reinterpret_cast<std::uintptr_t>(mmdb.file_content);
  // Placed at the target's offset within a huge page, so that moving the
  // page tables keeps the huge pages whole.
  std::size_t reserved = size + kHugePage;
  void* area = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return;
  auto base = reinterpret_cast<std::uintptr_t>(area);
  std::uintptr_t start = (base & ~(kHugePage - 1)) + (target & (kHugePage - 1));
  if (start < base) start += kHugePage;
  if (start > base) munmap(area, start - base);
  if (base + reserved > start + size) {
    munmap(reinterpret_cast<void*>(start + size), base + reserved - (start + size));
  }
  auto* fresh = reinterpret_cast<void*>(start);
  madvise(fresh, size, MADV_HUGEPAGE);
  std::memcpy(fresh, copy.data(), size);
  if (mprotect(fresh, size, PROT_READ) != 0 ||
      mremap(fresh, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(target)) ==
          MAP_FAILED) {
    munmap(fresh, size);
  }
}

}  // namespace

geotrace::Result<CountryNames> CountryNames::Load(const std::string& path) {
  geotrace::Result<FileCopy> copy = FileCopy::Make(path);
  if (copy.error) return {{}, copy.error};
  nlohmann::json json = nlohmann::json::parse(copy.value.bytes(), nullptr, false);
  auto notTheList = geotrace::Error(
      path + ": not iso-codes' ISO 3166-1 list (\"3166-1\": [{\"alpha_2\", \"name\"}...])");
  if (json.is_discarded() || !json.is_object()) return {{}, notTheList};
  auto list = json.find("3166-1");
  if (list == json.end() || !list->is_array()) return {{}, notTheList};
  CountryNames names;
  std::size_t count = 0;
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) continue;
    auto code = entry.find("alpha_2");
    auto name = entry.find("name");
    if (code == entry.end() || name == entry.end() || !code->is_string() || !name->is_string())
      continue;
    int index = codeIndex(code->get_ref<const std::string&>());
    if (index < 0) continue;
    names.names_[static_cast<std::size_t>(index)] = name->get<std::string>();
    ++count;
  }
  if (count == 0) return {{}, notTheList};
  return {std::move(names), {}};
}

std::string CountryNames::NameOf(std::string_view code) const {
  int index = codeIndex(code);
  if (index < 0 || names_[static_cast<std::size_t>(index)].empty()) return std::string(code);
  return names_[static_cast<std::size_t>(index)];
}

geotrace::Result<std::unique_ptr<MmdbSource>> MmdbSource::Open(const std::string& path,
                                                               FileCopy copy) {
  static std::atomic<std::uint64_t> opened{0};
  auto source = std::unique_ptr<MmdbSource>(new MmdbSource);
  source->path_ = path;
  source->id_ = ++opened;
  // libmaxminddb opens by name: the copy's name under /proc. Its mapping keeps
  // the copy alive once ours is gone.
  int status = MMDB_open(copy.procPath().c_str(), MMDB_MODE_MMAP, &source->mmdb_);
  if (status != MMDB_SUCCESS) {
    return {nullptr,
            geotrace::Error(path + ": not a usable MaxMind DB file: " + MMDB_strerror(status))};
  }
  source->open_ = true;
  moveToHugePages(source->mmdb_, copy.bytes());
  copy = FileCopy();

  std::vector<MMDB_entry_s> sample;
  if (geotrace::Error error = sampleRecords(source->mmdb_, 64, sample)) {
    return {nullptr, geotrace::Error(path + ": corrupt MaxMind DB file: " + error.message())};
  }
  if (sample.empty())
    return {nullptr, geotrace::Error(path + ": MaxMind DB file holds no records")};
  std::size_t maxMind = 0, dbIp = 0;
  for (const MMDB_entry_s& record : sample) {
    MMDB_entry_data_s data;
    const char* const self[] = {nullptr};
    MMDB_entry_s start = record;
    int valueStatus = MMDB_aget_value(&start, &data, self);
    if (valueStatus != MMDB_SUCCESS) {
      return {nullptr,
              geotrace::Error(path + ": corrupt MaxMind DB file: " + MMDB_strerror(valueStatus))};
    }
    if (data.type != MMDB_DATA_TYPE_MAP) {
      return {nullptr,
              geotrace::Error(path + ": records are not maps (data type " +
                              std::to_string(data.type) + "): not a location or ASN database")};
    }
    if (hasKey(record, "country_code", MMDB_DATA_TYPE_UTF8_STRING) ||
        hasKey(record, "state1", MMDB_DATA_TYPE_UTF8_STRING) ||
        hasKey(record, "city", MMDB_DATA_TYPE_UTF8_STRING)) {
      ++dbIp;
    } else if (hasKey(record, "country", MMDB_DATA_TYPE_MAP) ||
               hasKey(record, "city", MMDB_DATA_TYPE_MAP) ||
               hasKey(record, "continent", MMDB_DATA_TYPE_MAP) ||
               hasKey(record, "registered_country", MMDB_DATA_TYPE_MAP) ||
               hasKey(record, "autonomous_system_number", -1)) {
      ++maxMind;
    }
  }
  if (maxMind == 0 && dbIp == 0) {
    return {nullptr,
            geotrace::Error(path + ": records hold none of the fields read here (database type \"" +
                            std::string(source->mmdb_.metadata.database_type) +
                            "\"): not a location or ASN database")};
  }
  source->layout_ = dbIp > maxMind ? Layout::kDbIp : Layout::kMaxMind;
  if (source->mmdb_.metadata.ip_version == 6) source->ipv4Data_ = holdsIpv4(source->mmdb_);
  // libmaxminddb finds the start of an IPv6 tree's IPv4 part on the first
  // IPv4 lookup and caches it in the MMDB_s; one lookup here does that before
  // threads share the file.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  int ignored = 0;
  MMDB_lookup_sockaddr(&source->mmdb_, reinterpret_cast<const sockaddr*>(&any), &ignored);
  return {std::move(source), {}};
}

MmdbSource::~MmdbSource() {
  if (open_) MMDB_close(&mmdb_);
}

// The fields one record gives, back to back in one buffer. Decoding a record
// (MMDB_aget_value walks its maps key by key) costs about as much as the tree
// walk that finds it, and many addresses share a record: of uniformly random
// IPv4 addresses in DB-IP's city data, 3 in 4 find one of the last 16,384
// records decoded.
struct MmdbSource::Fields {
  enum Field { kCountry, kCity, kProv, kContinent, kTimezone, kZipcode, kAsNumber, kIsp, kCount };
  std::string text;
  std::array<std::uint32_t, kCount + 1> starts{};
  std::optional<Coordinates> coordinates;

  void add(Field field, std::string_view value) {
    text.append(value);
    starts[field + 1] = static_cast<std::uint32_t>(text.size());
  }
  void fill(std::string& target, Field field) const {
    if (target.empty()) target.assign(text, starts[field], starts[field + 1] - starts[field]);
  }
};

MmdbSource::Fields MmdbSource::decode(const MMDB_entry_s& record, const CountryNames& names) const {
  Fields fields;
  using F = Fields;
  auto countryFromCode = [&](const char* const* path) {
    std::string_view code = stringAt(record, path);
    return code.empty() ? std::string() : names.NameOf(code);
  };
  if (layout_ == Layout::kDbIp) {
    fields.add(F::kCountry, countryFromCode(kDbIpCountryCode));
    fields.add(F::kCity, stringAt(record, kDbIpCity));
    fields.add(F::kProv, stringAt(record, kDbIpState));
    fields.add(F::kContinent, {});
    fields.add(F::kTimezone, stringAt(record, kDbIpTimezone));
    fields.add(F::kZipcode, stringAt(record, kDbIpPostcode));
    fields.add(F::kAsNumber, {});
    fields.add(F::kIsp, {});
    fields.coordinates = coordinatesAt(record, kDbIpLatitude, kDbIpLongitude);
    return fields;
  }
  std::string_view country = stringAt(record, kCountryName);
  fields.add(F::kCountry, country.empty() ? countryFromCode(kCountryCode) : std::string(country));
  fields.add(F::kCity, stringAt(record, kCityName));
  fields.add(F::kProv, stringAt(record, kSubdivisionName));
  fields.add(F::kContinent, stringAt(record, kContinentName));
  fields.add(F::kTimezone, stringAt(record, kTimeZone));
  fields.add(F::kZipcode, stringAt(record, kPostalCode));
  std::uint64_t asn = 0;
  fields.add(F::kAsNumber, numberAt(record, kAsNumber, asn) ? std::to_string(asn) : std::string());
  fields.add(F::kIsp, stringAt(record, kAsOrganisation));
  fields.coordinates = coordinatesAt(record, kLatitude, kLongitude);
  return fields;
}

bool MmdbSource::Fill(const IpAddress& address, const CountryNames& names,
                      Location& location) const {
  if (address.v4 ? !ipv4Data_ : mmdb_.metadata.ip_version != 6) return false;
  sockaddr_storage storage{};
  if (address.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, address.bytes.data(), 4);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
  }
  int error = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&storage), &error);
  if (error != MMDB_SUCCESS || !result.found_entry) return false;

  // Per thread, so that lookups share nothing that needs a lock; a slot
  // holds one record of one file, told apart by the file's id and the
  // record's offset in it, and is overwritten by the next record hashed to it.
  struct CachedRecord {
    std::uint64_t source = 0;  // no file has id 0
    std::uint32_t offset = 0;
    Fields fields;
  };
  constexpr int kCacheBits = 14;
  thread_local std::unique_ptr<CachedRecord[]> cache;
  if (cache == nullptr) cache = std::make_unique<CachedRecord[]>(std::size_t{1} << kCacheBits);
  std::uint64_t key = (std::uint64_t{result.entry.offset} ^ id_ << 32) * 0x9E3779B97F4A7C15u;
  CachedRecord& slot = cache[key >> (64 - kCacheBits)];
  if (slot.source != id_ || slot.offset != result.entry.offset) {
    slot.fields = decode(result.entry, names);
    slot.source = id_;
    slot.offset = result.entry.offset;
  }
  const Fields& fields = slot.fields;
  fields.fill(location.country, Fields::kCountry);
  fields.fill(location.city, Fields::kCity);
  fields.fill(location.prov, Fields::kProv);
  fields.fill(location.continent, Fields::kContinent);
  fields.fill(location.timezone, Fields::kTimezone);
  fields.fill(location.zipcode, Fields::kZipcode);
  fields.fill(location.asNumber, Fields::kAsNumber);
  fields.fill(location.isp, Fields::kIsp);
  if (!location.coordinates) location.coordinates = fields.coordinates;
  return true;
}

std::string MmdbSource::Describe() const {
  const MMDB_metadata_s& metadata = mmdb_.metadata;
  char built[16] = "";
  auto epoch = static_cast<std::time_t>(metadata.build_epoch);
  std::tm utc{};
  if (gmtime_r(&epoch, &utc) != nullptr) std::strftime(built, sizeof built, "%Y-%m-%d", &utc);
  return path_ + " (" + (layout_ == Layout::kDbIp ? "DB-IP" : "MaxMind") + " layout, \"" +
         metadata.database_type + "\" of " + built + ", IPv" + std::to_string(metadata.ip_version) +
         ", " + std::to_string(metadata.node_count) + " tree nodes)";
}

}  // namespace geodb::internal
