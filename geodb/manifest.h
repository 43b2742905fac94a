#pragma once

// The manifest that scripts/fetch-geodata.sh writes beside the data it
// fetches: a file cut short or changed in place is refused by it, where the
// file's own format cannot tell (a range CSV cut at a line end).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace geodb::internal {

/// The manifest's name in a data file's directory. One line per file:
///
///     # comment lines and blank lines are skipped
///     SHA256 SIZE NAME
///
/// with SHA256 in lowercase hexadecimal, SIZE in bytes and NAME the file's
/// name in that directory.
inline constexpr std::string_view kManifestName = "MANIFEST.sha256";

/// The manifest that would vouch for `path`: kManifestName in its directory.
std::string ManifestPathFor(const std::string& path);

/// The lowercase hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

/// Checks `bytes`, the copy of `path` about to be served, against the
/// manifest in its directory. No error when there is no manifest or it does
/// not name the file; otherwise an error naming the file and the mismatch,
/// or the manifest and what is wrong with it.
geotrace::Error CheckAgainstManifest(const std::string& path, std::string_view bytes);

/// What fetch-geodata.sh records of each package it fetched, in a file
/// NAME.package beside the data (NAME: the package's name without its
/// scope), one "KEY VALUE" line each:
///
///     # comment lines and blank lines are skipped
///     package @ip-location-db/asn
///     version 2.3.2026061719
///     published 2026-06-17T19:12:45.123Z
///     files asn-ipv4.csv asn-ipv6.csv
///
/// `published` is the registry's publish time of that version (UTC).
inline constexpr std::string_view kPackageRecordSuffix = ".package";

struct PackageRecord {
  std::string path;  // the record's own file
  std::string package, version;
  std::int64_t publishedAt = 0;  // seconds since the epoch
};

/// The record in `path`'s directory whose files name it; nullopt when none
/// does (a file not fetched by fetch-geodata.sh). A record that cannot be
/// read or holds other lines is an error naming it and the line.
geotrace::Result<std::optional<PackageRecord>> PackageRecordFor(const std::string& path);

/// "2026-06-17T19:12:45Z" or with a fraction of a second (dropped), as
/// seconds since the epoch; nullopt for any other text.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

}  // namespace geodb::internal
