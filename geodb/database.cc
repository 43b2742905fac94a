/*
 * Loads the data files and an optional overlay into one Database and answers address lookups from
 * them. Load builds the whole Impl, or returns the first error and no database; after that it is
 * shared as const. Lookup asks the overlay, then each source in the order given, all filling the
 * same Location, and turns to the special-purpose table only if they yield nothing. A file's
 * position ties the parts together: source i, `files[i]`, `sourceObjects[i]` and bit i of an
 * answer's `sourceFiles` mean the same file, with the overlay after the last source.
 */
#include "geodb/database.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "geodb/manifest.h"
#include "geodb/sources.h"

namespace geodb {

using internal::AsnSource;
using internal::CountryNames;
using internal::FileCopy;
using internal::MmdbSource;
using internal::Overlay;
using internal::SpecialPurpose;

struct Database::Impl {
  CountryNames countryNames;
  std::unique_ptr<Overlay> overlay;
  // In the order given: the first that knows a field wins.
  struct Source {
    // Exactly one of the two is set after loading; the code tests `mmdb` and otherwise uses `asn`
    // unchecked.
    std::unique_ptr<MmdbSource> mmdb;
    std::unique_ptr<AsnSource> asn;
  };
  std::vector<Source> sources;
  SpecialPurpose specialPurpose;
  // Affects only the wording of a "not covered" answer, not which sources are asked.
  bool ipv6Data = false;
  std::vector<std::string> watched;
  std::vector<LoadedFile> files;
  // Built once in Load, in the order of `files`. Answers point to this vector instead of copying
  // it, so an answer's pointer is good only while its Database lives.
  std::vector<std::string> sourceObjects;  // of each file, for the answers
  std::int64_t loadedAt = 0;
};

namespace {

// The marker that opens a MaxMind DB file's metadata, which lies within the
// file's last 128 KiB.
constexpr std::string_view kMetadataMarker = "\xAB\xCD\xEFMaxMind.com";
constexpr std::size_t kMetadataWindow = 128 * 1024;

// Files no longer than the window are searched whole; for longer ones only the tail counts, so the
// marker's bytes turning up earlier do not make a file a MaxMind DB.
bool hasMetadataMarker(std::string_view bytes) {
  std::string_view tail =
      bytes.substr(bytes.size() > kMetadataWindow ? bytes.size() - kMetadataWindow : 0);
  return tail.find(kMetadataMarker) != std::string_view::npos;
}

// What an ASN range CSV never holds.
bool looksBinary(std::string_view bytes) {
  return bytes.substr(0, 4096).find('\0') != std::string_view::npos;
}

// ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
IpAddress unmapped(const IpAddress& address) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (address.v4 || std::memcmp(address.bytes.data(), kMappedPrefix, 12) != 0) return address;
  IpAddress v4;
  std::memcpy(v4.bytes.data(), address.bytes.data() + 12, 4);
  return v4;
}

}  // namespace

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
Database::~Database() = default;

namespace {

// Takes one copy of the file and runs the manifest check, the format test and the parsing on those
// same bytes, so a file replaced on disk meanwhile cannot pass the check with one content and be
// loaded with another. On success `loaded` describes the file.
geotrace::Result<Database::Impl::Source> loadDataFile(const std::string& path, LoadedFile& loaded) {
  geotrace::Result<FileCopy> copy = FileCopy::Make(path);
  if (copy.error) return {{}, copy.error};
  std::string_view bytes = copy.value.bytes();
  if (geotrace::Error refused = internal::CheckAgainstManifest(path, bytes)) return {{}, refused};
  geotrace::Result<std::optional<internal::PackageRecord>> record =
      internal::PackageRecordFor(path);
  if (record.error) return {{}, record.error};
  // The build time starts as the file's modification time, gives way to the package's publication
  // time if there is a record, and last to the build time inside a MaxMind DB. It is read here,
  // before the copy is moved into the source.
  loaded = {path, copy.value.modifiedAt(), "mtime"};
  if (record.value) {
    loaded.package = record.value->package;
    loaded.version = record.value->version;
    loaded.builtAt = record.value->publishedAt;
    loaded.builtFrom = "published";
  }
  Database::Impl::Source source;
  // This test has to precede looksBinary, as a MaxMind DB is binary too. One that was cut short
  // has lost its end, where the metadata lies, and so falls through to the error below.
  if (hasMetadataMarker(bytes)) {
    geotrace::Result<std::unique_ptr<MmdbSource>> mmdb =
        MmdbSource::Open(path, std::move(copy.value));
    if (mmdb.error) return {{}, mmdb.error};
    source.mmdb = std::move(mmdb.value);
    loaded.builtAt = source.mmdb->builtAt();
    loaded.builtFrom = "build_epoch";
  } else if (looksBinary(bytes)) {
    return {
        {},
        geotrace::Error(path + ": neither a MaxMind DB file (no metadata: cut short, or another "
                               "kind of file) nor an ASN range CSV")};
  } else {
    geotrace::Result<std::unique_ptr<AsnSource>> asn = AsnSource::Parse(path, bytes);
    if (asn.error) return {{}, asn.error};
    source.asn = std::move(asn.value);
  }
  return {std::move(source), {}};
}

}  // namespace

geotrace::Result<std::shared_ptr<const Database>> Database::Load(const DataFiles& files) {
  auto impl = std::make_unique<Impl>();
  geotrace::Result<CountryNames> names = CountryNames::Load(files.isoCodes);
  if (names.error) return {nullptr, names.error};
  impl->countryNames = std::move(names.value);
  // Every file needs its own bit in the 64-bit `sourceFiles`, and Lookup shifts by the file's
  // index. The overlay counts as one: three data files and an overlay make four.
  if (files.data.size() + (files.overlay.empty() ? 0 : 1) > kMaxLoadedFiles) {
    return {nullptr, geotrace::Error("more than " + std::to_string(kMaxLoadedFiles) +
                                     " data files and overlay")};
  }

  for (const std::string& path : files.data) {
    LoadedFile file;
    geotrace::Result<Impl::Source> loaded = loadDataFile(path, file);
    if (loaded.error) return {nullptr, loaded.error};
    impl->files.push_back(std::move(file));
    Impl::Source& source = loaded.value;
    // Read before the source is moved into the list below.
    impl->ipv6Data |=
        source.mmdb != nullptr ? source.mmdb->hasIpv6() : source.asn->v6Segments() > 0;
    impl->sources.push_back(std::move(source));
    impl->watched.push_back(path);
  }

  // Loaded after the data files so that its entry in `files` comes last, at index
  // `sources.size()`, where Lookup expects it.
  if (!files.overlay.empty()) {
    geotrace::Result<FileCopy> copy = FileCopy::Make(files.overlay);
    if (copy.error) return {nullptr, copy.error};
    geotrace::Result<std::unique_ptr<Overlay>> overlay =
        Overlay::Parse(files.overlay, copy.value.bytes());
    if (overlay.error) return {nullptr, overlay.error};
    impl->ipv6Data |= overlay.value->v6Segments() > 0;
    impl->overlay = std::move(overlay.value);
    impl->watched.push_back(files.overlay);
    LoadedFile loaded{files.overlay, copy.value.modifiedAt(), "mtime"};
    geotrace::Result<std::optional<internal::PackageRecord>> record =
        internal::PackageRecordFor(files.overlay);
    if (record.error) return {nullptr, record.error};
    if (record.value) {
      // With a package record, the publication time replaces the modification time.
      loaded = {files.overlay, record.value->publishedAt, "published", record.value->package,
                record.value->version};
    }
    impl->files.push_back(std::move(loaded));
  }
  for (const LoadedFile& file : impl->files) {
    impl->sourceObjects.push_back(internal::SourceObjectJson(file));
  }
  // Parsing the CSVs leaves some 17 MB of freed heap behind (the name index,
  // the unsorted ranges); give it back rather than keep it resident.
  malloc_trim(0);
  impl->loadedAt = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return {std::make_shared<const Database>(std::move(impl)), {}};
}

// Fills one Location from all sources, then settles the outcome: found, special-purpose or not
// covered.
Answer Database::Lookup(const IpAddress& given) const {
  IpAddress address = unmapped(given);
  Answer answer;
  answer.sourceObjects = &impl_->sourceObjects;
  Location& location = answer.location;
  // Asked first, so that the overlay's fields win over those of the data files.
  bool claimed = impl_->overlay != nullptr && impl_->overlay->Fill(address, location);
  // The overlay is the last file.
  if (claimed) answer.sourceFiles |= std::uint64_t{1} << impl_->sources.size();
  // The loop does not stop at the first hit, since a later source can still fill fields that
  // earlier ones left empty. If sources 0 and 2 hold the address, bits 0 and 2 are set, giving 5.
  for (std::size_t i = 0; i < impl_->sources.size(); ++i) {
    const Impl::Source& source = impl_->sources[i];
    bool held = source.mmdb != nullptr ? source.mmdb->Fill(address, impl_->countryNames, location)
                                       : source.asn->Fill(address, location);
    if (held) answer.sourceFiles |= std::uint64_t{1} << i;
  }
  // An overlay entry counts as found even if it leaves every field empty; a data file's hit counts
  // only if it filled something.
  if (claimed || location != Location{}) {
    answer.outcome = Outcome::kFound;
    return answer;
  }
  // Reached only when the loaded files gave nothing, so their data for a reserved address takes
  // precedence over this table.
  if (const SpecialPurpose::Entry* entry = impl_->specialPurpose.Find(address)) {
    answer.outcome = Outcome::kSpecialPurpose;
    location.country = entry->name;
    location.city = "special-purpose address";
    location.isp = entry->reference;
    answer.message = entry->name;
    return answer;
  }
  answer.outcome = Outcome::kNotCovered;
  // A mapped address is IPv4 by now and gets the general message.
  if (!address.v4 && !impl_->ipv6Data) {
    answer.message = "no IPv6 data is loaded (" + AddressText(address) + ")";
  } else {
    answer.message = "no data covers " + AddressText(address);
  }
  return answer;
}

// Names the overlay last, in file order, although Lookup asks it first.
std::string Database::Describe() const {
  std::string out;
  for (const Impl::Source& source : impl_->sources) {
    if (!out.empty()) out += ", ";
    out += source.mmdb != nullptr ? source.mmdb->Describe() : source.asn->Describe();
  }
  if (impl_->overlay != nullptr) {
    if (!out.empty()) out += ", ";
    out += impl_->overlay->Describe();
  }
  return out.empty() ? "no data files" : out;
}

std::vector<std::string> Database::WatchedFiles() const { return impl_->watched; }

// Works from the configured names alone, without a loaded Database. Unlike WatchedFiles it adds
// the manifests of the data files, so a change to a manifest can be noticed too.
std::vector<std::string> WatchedPaths(const DataFiles& files) {
  std::vector<std::string> paths = files.data;
  if (!files.overlay.empty()) paths.push_back(files.overlay);
  for (const std::string& path : files.data) {
    std::string manifest = internal::ManifestPathFor(path);
    // Data files can share a manifest; it is listed once.
    if (std::find(paths.begin(), paths.end(), manifest) == paths.end()) paths.push_back(manifest);
  }
  return paths;
}

// The reference points into the Database and must not outlive it.
const std::vector<LoadedFile>& Database::Files() const { return impl_->files; }

std::int64_t Database::LoadedAt() const { return impl_->loadedAt; }

}  // namespace geodb
