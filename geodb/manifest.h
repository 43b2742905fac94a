#pragma once

// The manifest that scripts/fetch-geodata.sh writes beside the data it
// fetches: a file cut short or changed in place is refused by it, where the
// file's own format cannot tell (a range CSV cut at a line end).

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

}  // namespace geodb::internal
