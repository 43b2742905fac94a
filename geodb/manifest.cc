/*
 * Checks the bytes of a data file against the size and SHA-256 listed in its directory's manifest,
 * and finds the package record there that names the file. Both kinds of file are read as lines of
 * text with the same helpers, which trim blanks and cut fields off the front of a line. A missing
 * manifest or record is no error, but one that is found and proves unreadable, too large or
 * malformed is reported, naming it. Nothing is kept between calls, so each one reads the
 * directory's files afresh.
 */
#include "geodb/manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace geodb::internal {
namespace {

constexpr std::size_t kSha256HexLength = 64;
// A manifest names a handful of files; anything larger is not one.
constexpr std::streamsize kMaxManifestBytes = 64 * 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The carriage return goes too, so files with CRLF line ends read the same. The result is a view
  // into the caller's text.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The next field up to a blank; the rest stays in `text`.
std::string_view nextField(std::string_view& text) {
  // From "ab 12 x y" this returns "ab" and leaves "12 x y". An empty text gives an empty field.
  text = trim(text);
  std::size_t end = text.find_first_of(" \t");
  std::string_view field = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : trim(text.substr(end));
  return field;
}

// True for an empty text as well, so the caller checks the length separately.
bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The whole of a small file, or an error naming it.
geotrace::Result<std::string> readSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", geotrace::Error(path + ": cannot be read: " + std::strerror(errno))};
  // One byte more than allowed: a file of 65,536 bytes passes, and a larger one is recognised
  // without reading the rest of it.
  std::string text(static_cast<std::size_t>(kMaxManifestBytes) + 1, '\0');
  in.read(text.data(), kMaxManifestBytes + 1);
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Reaching the end early sets eofbit and failbit, which is normal for a small file; only badbit
  // means a read error.
  if (in.bad()) return {"", geotrace::Error(path + ": cannot be read")};
  if (text.size() > static_cast<std::size_t>(kMaxManifestBytes)) {
    return {"", geotrace::Error(path + ": larger than " + std::to_string(kMaxManifestBytes) +
                                " bytes")};
  }
  return {std::move(text), {}};
}

// Accepts digits alone, no sign or blank. The callers ask for at most four, so the int cannot
// overflow.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  if (at + count > text.size()) return std::nullopt;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// One record, or an error naming its line; `names` gets its files.
geotrace::Result<PackageRecord> parseRecord(const std::string& path, std::string_view text,
                                            std::vector<std::string>& names) {
  // Of a repeated package, version or published line the last one counts, while the names of
  // several files lines add up.
  PackageRecord record;
  record.path = path;
  bool published = false;
  std::istringstream lines{std::string(text)};
  std::string line;
  for (std::size_t number = 1; std::getline(lines, line); ++number) {
    std::string_view rest = trim(line);
    if (rest.empty() || rest.front() == '#') continue;
    std::string_view key = nextField(rest);
    auto bad = [&](const std::string& what) {
      return geotrace::Result<PackageRecord>{
          {}, geotrace::Error(path + ": line " + std::to_string(number) + ": " + what)};
    };
    if (rest.empty()) return bad("expected KEY VALUE");
    if (key == "package") {
      // The whole remainder is the value, so it may contain blanks.
      record.package = rest;
    } else if (key == "version") {
      record.version = rest;
    } else if (key == "published") {
      std::optional<std::int64_t> at = ParseUtcTime(rest);
      if (!at) return bad("published: not a UTC time (2026-06-17T19:12:45Z)");
      record.publishedAt = *at;
      published = true;
    } else if (key == "files") {
      while (!rest.empty()) names.emplace_back(nextField(rest));
    } else {
      return bad("unknown key \"" + std::string(key) + "\" (package, version, published, files)");
    }
  }
  // A separate flag is needed for published, since 0 is itself a valid time. A record without a
  // files line is accepted and simply matches no file.
  if (record.package.empty() || record.version.empty() || !published) {
    return {{}, geotrace::Error(path + ": needs package, version and published")};
  }
  return {std::move(record), {}};
}

}  // namespace

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then .FRACTION, then Z
  std::optional<int> year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2),
                     day = digitsAt(text, 8, 2), hour = digitsAt(text, 11, 2),
                     minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
  // The digit groups are tested first: the last one exists only if the text has 19 characters,
  // which keeps the indexes here and the substr below in range.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // A point needs at least one digit after it, so "12:45.Z" is refused.
    if (digits == 1) return std::nullopt;
    rest.remove_prefix(digits);
  }
  // Anything but a bare Z is refused, offsets such as +02:00 included. Second 60 is let through
  // for leap seconds, and timegm carries it into the next minute.
  if (rest != "Z" || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm parts{};
  // std::tm counts years from 1900 and months from 0, so June 2026 is 126 and 5.
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  // timegm reads the parts as UTC; mktime would apply the local time zone.
  return static_cast<std::int64_t>(timegm(&parts));
}

geotrace::Result<std::optional<PackageRecord>> PackageRecordFor(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // The slash stays on, so that a file in the root directory gives "/" and not an empty name.
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::error_code error;
  std::vector<std::string> records;
  // With the error_code forms nothing is thrown: a directory that cannot be opened yields no
  // records.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    std::string file = it->path().filename().string();
    // Strictly longer, so a file called just ".package" is not taken for a record.
    if (file.size() > kPackageRecordSuffix.size() && file.ends_with(kPackageRecordSuffix)) {
      records.push_back(it->path().string());
    }
  }
  // In name order, so that two records naming one file give the same answer.
  std::sort(records.begin(), records.end());
  // The search ends at the first record naming the file. A broken record that sorts before it
  // fails the call, even if it describes another package; later ones are not read.
  for (const std::string& recordPath : records) {
    geotrace::Result<std::string> text = readSmall(recordPath);
    if (text.error) return {std::nullopt, text.error};
    std::vector<std::string> names;
    geotrace::Result<PackageRecord> record = parseRecord(recordPath, text.value, names);
    if (record.error) return {std::nullopt, record.error};
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return {std::move(record.value), {}};
    }
  }
  return {std::nullopt, {}};
}

std::string ManifestPathFor(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(kManifestName);
  return path.substr(0, slash + 1) + std::string(kManifestName);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string, which cannot equal the 64 digits a manifest line must
  // have, so the check then refuses the file.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x0F becomes "0f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

geotrace::Error CheckAgainstManifest(const std::string& path, std::string_view bytes) {
  const std::string manifest = ManifestPathFor(path);
  std::ifstream in(manifest, std::ios::binary);
  if (!in) {
    // Only a manifest that does not exist lets the file through unchecked; one that cannot be
    // opened for another reason is an error.
    if (errno == ENOENT) return {};
    return geotrace::Error(manifest + ": cannot be read: " + std::strerror(errno));
  }
  std::string text(static_cast<std::size_t>(kMaxManifestBytes) + 1, '\0');
  in.read(text.data(), kMaxManifestBytes + 1);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return geotrace::Error(manifest + ": cannot be read");
  if (text.size() > static_cast<std::size_t>(kMaxManifestBytes)) {
    return geotrace::Error(manifest + ": larger than " + std::to_string(kMaxManifestBytes) +
                           " bytes: not a manifest");
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  std::istringstream lines(text);
  std::string line;
  for (std::size_t number = 1; std::getline(lines, line); ++number) {
    std::string_view rest = trim(line);
    if (rest.empty() || rest.front() == '#') continue;
    std::string_view hash = nextField(rest);
    std::string_view sizeText = nextField(rest);
    // The name is all that remains of the line, so it may contain blanks.
    std::string_view listed = rest;
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
    // The number must fill its field: for "12x" from_chars stops at the x, and end shows it. This
    // comes before the name is compared, so a malformed line about another file is an error too if
    // it stands above the one sought.
    if (hash.size() != kSha256HexLength || !isLowerHex(hash) || error != std::errc() ||
        end != sizeText.data() + sizeText.size() || sizeText.empty() || listed.empty()) {
      return geotrace::Error(manifest + ": line " + std::to_string(number) +
                             ": expected SHA256 SIZE NAME");
    }
    if (listed != name) continue;
    // Comparing sizes first avoids hashing a file that was cut short, and gives a clearer message.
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
    // The first line with the name decides; lines below it are not read.
    return {};
  }
  return {};
}

}  // namespace geodb::internal
