/*
 * Refuses a data file whose size or SHA-256 differs from what the manifest in its directory lists.
 * The check finds that manifest from the file's path, reads it whole up to a size limit, and takes
 * each line apart as hash, size and name until one names the file. Only that line is compared with
 * the bytes the caller passes in, so the data file itself is not read again here. A missing
 * manifest, or one without the file, passes.
 */
#include "geodb/manifest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace geodb::internal {
namespace {

// SHA-256 gives 32 bytes, written as two digits each.
constexpr std::size_t kSha256HexLength = 64;
// A manifest names a handful of files; anything larger is not one.
constexpr std::streamsize kMaxManifestBytes = 64 * 1024;

// The carriage return is dropped at the end only, so a manifest with CRLF line ends still matches
// names.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The next field up to a blank; the rest stays in `text`.
std::string_view nextField(std::string_view& text) {
  text = trim(text);
  std::size_t end = text.find_first_of(" \t");
  std::string_view field = text.substr(0, end);
  // From "ab  12 my file" this returns "ab" and leaves "12 my file". After two calls the remainder
  // is the name, which may therefore hold blanks.
  text = end == std::string_view::npos ? std::string_view() : trim(text.substr(end));
  return field;
}

// Empty text passes, so the caller checks the length as well.
bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string ManifestPathFor(const std::string& path) {
  // "data/asn.csv" gives "data/MANIFEST.sha256"; a bare "asn.csv" gives the name alone, relative
  // to the working directory.
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(kManifestName);
  return path.substr(0, slash + 1) + std::string(kManifestName);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA3 becomes "a3".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

geotrace::Error CheckAgainstManifest(const std::string& path, std::string_view bytes) {
  const std::string manifest = ManifestPathFor(path);
  std::ifstream in(manifest, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {};
    return geotrace::Error(manifest + ": cannot be read: " + std::strerror(errno));
  }
  // One byte over the limit is asked for, which tells a manifest of exactly 65536 bytes from a
  // longer one. A shorter file ends the read early, and that is no error: only bad() counts as
  // one.
  std::string text(static_cast<std::size_t>(kMaxManifestBytes) + 1, '\0');
  in.read(text.data(), kMaxManifestBytes + 1);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return geotrace::Error(manifest + ": cannot be read");
  if (text.size() > static_cast<std::size_t>(kMaxManifestBytes)) {
    return geotrace::Error(manifest + ": larger than " + std::to_string(kMaxManifestBytes) +
                           " bytes: not a manifest");
  }
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  std::istringstream lines(text);
  std::string line;
  for (std::size_t number = 1; std::getline(lines, line); ++number) {
    std::string_view rest = trim(line);
    if (rest.empty() || rest.front() == '#') continue;
    std::string_view hash = nextField(rest);
    std::string_view sizeText = nextField(rest);
    std::string_view listed = rest;
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
    // Every line up to the matching one must be well formed, even if it names another file. The
    // `end` test refuses a size such as "12x", where from_chars stops after 12.
    if (hash.size() != kSha256HexLength || !isLowerHex(hash) || error != std::errc() ||
        end != sizeText.data() + sizeText.size() || sizeText.empty() || listed.empty()) {
      return geotrace::Error(manifest + ": line " + std::to_string(number) +
                             ": expected SHA256 SIZE NAME");
    }
    if (listed != name) continue;
    // The size is compared first: it costs nothing and tells a cut file from an altered one before
    // hashing.
    if (size != bytes.size()) {
      return geotrace::Error(path + ": " + std::to_string(bytes.size()) + " bytes, but " +
                             manifest + " lists " + std::to_string(size) +
                             " (cut short or changed in place?)");
    }
    std::string actual = Sha256Hex(bytes);
    if (actual != hash) {
      return geotrace::Error(path + ": SHA-256 " + actual + ", but " + manifest + " lists " +
                             std::string(hash) + " (changed in place?)");
    }
    return {};
  }
  return {};
}

}  // namespace geodb::internal
