// The CSV sources (ASN ranges, overlay) and the special-purpose registry.
#include <charconv>
#include <cstdlib>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "geodb/sources.h"

namespace geodb::internal {
namespace {

// A field as it may be shown in a message: short, printable.
std::string shown(std::string_view text) {
  // Takes at most 48 bytes and adds dots when more follow, so a 60-byte field shows its first 48
  // and "...". Control characters and bytes outside ASCII become '?', which keeps a message on one
  // line whatever the input holds.
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < 48; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  if (text.size() > 48) out += "...";
  return out + "\"";
}

geotrace::Error lineError(const std::string& path, std::size_t line, const std::string& what) {
  return geotrace::Error(path + ": line " + std::to_string(line) + ": " + what);
}

// Strips spaces and tabs only, and returns a view into the caller's text, so that text must
// outlive the result.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each(lineNumber, line)` for every line, line breaks (LF or CRLF)
// removed, until it returns an error.
template <typename Each>
geotrace::Error forEachLine(std::string_view text, Each each) {
  // Numbers start at 1 and count blank lines too, so they match what an editor shows. A final line
  // break adds no empty line: "a\n" gives one call, "a\n\nb" gives three.
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the last line would then be
    // handed out again without end.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An Error tests true when it holds a failure, so a callback returns an empty Error to go on
    // to the next line.
    if (geotrace::Error error = each(number, line)) return error;
  }
  return {};
}

// Sorts a network into the table for its address family. The value is what a later lookup hands
// back; the callers here pass an index into their own list of records.
void addNetwork(std::vector<Range<std::uint32_t>>& v4, std::vector<Range<Uint128>>& v6,
                const IpAddress& address, int length, std::uint32_t value) {
  if (address.v4) {
    v4.push_back(PrefixRange<std::uint32_t>(V4Key(address), length, value));
  } else {
    v6.push_back(PrefixRange<Uint128>(V6Key(address), length, value));
  }
}

// An alias: clang-format 14 and 19 space a member pointer declarator apart.
using LocationField = std::string Location::*;

// Maps a header name to the Location member it fills. Overlay::Parse uses it to bind columns and
// Overlay::Fill to copy values, so a new row here serves both, while the "unknown column" message
// lists the names by hand. Latitude and longitude are absent because they are not strings and are
// handled apart.
constexpr std::pair<std::string_view, LocationField> kLocationFields[] = {
    {"country", &Location::country},   {"city", &Location::city},
    {"prov", &Location::prov},         {"isp", &Location::isp},
    {"asNumber", &Location::asNumber}, {"continent", &Location::continent},
    {"owner", &Location::owner},       {"zipcode", &Location::zipcode},
    {"timezone", &Location::timezone}, {"areaCode", &Location::areaCode},
};

// The first source to give a value wins: a later one can fill gaps but not overwrite.
void fillEmpty(std::string& field, std::string_view value) {
  if (field.empty()) field.assign(value);
}

// One decimal number within [-limit, limit], as written (no hex, no
// infinity, nothing after it).
geotrace::Error parseDegrees(std::string_view name, std::string_view text, double limit,
                             double& degrees) {
  double value = 0;
  // from_chars ignores the locale and skips no leading space. With the fixed format it stops at an
  // exponent, so "1e2" leaves "e2" unread and fails the end check below.
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return geotrace::Error(std::string(name) + " " + shown(text) + " is not a decimal number");
  }
  // Written as a negated range test because every comparison with NaN is false: "nan" parses as a
  // number and is turned away here, whereas testing for value < -limit or value > limit would let
  // it through. The limits themselves are allowed.
  if (!(value >= -limit && value <= limit)) {
    return geotrace::Error(std::string(name) + " " + std::string(text) + " is out of range (-" +
                           std::to_string(static_cast<int>(limit)) + " to " +
                           std::to_string(static_cast<int>(limit)) + ")");
  }
  degrees = value;
  return {};
}

// An overlay row's latitude and longitude: both empty, or both numbers.
geotrace::Error parseCoordinates(std::string_view latitude, std::string_view longitude,
                                 std::optional<Coordinates>& coordinates) {
  // Two empty fields are a valid row without a position; the optional is left unset.
  if (latitude.empty() && longitude.empty()) return {};
  if (latitude.empty() || longitude.empty()) {
    return geotrace::Error("latitude and longitude go together: both or neither");
  }
  // Filled locally first, so a bad longitude after a good latitude leaves the caller's coordinates
  // untouched.
  Coordinates point;
  if (geotrace::Error bad = parseDegrees("latitude", latitude, 90, point.latitude)) return bad;
  if (geotrace::Error bad = parseDegrees("longitude", longitude, 180, point.longitude)) return bad;
  coordinates = point;
  return {};
}

}  // namespace

// Splits one line into fields and returns false when its quoting is malformed. On success there is
// at least one field, even for an empty line, so callers may read fields[0] unchecked. The line
// has already been cut at line breaks, so a quoted field cannot span lines.
bool SplitCsvLine(std::string_view line, std::vector<std::string>& fields) {
  // The strings are reused from line to line: no allocation per field.
  std::size_t count = 0;
  // Hands out the next string, growing the vector only when this line has more fields than it
  // holds. Growing can move the strings, so a reference from an earlier call must not be used
  // after the next one.
  auto nextField = [&]() -> std::string& {
    if (count == fields.size()) fields.emplace_back();
    std::string& field = fields[count++];
    field.clear();
    return field;
  };
  std::size_t i = 0;
  bool wellFormed = true;
  while (true) {
    std::string& field = nextField();
    // A quote opens a quoted field only as the very first character. With a space before it the
    // field takes the unquoted path, which refuses quotes.
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        std::size_t quote = line.find('"', i);
        if (quote == std::string_view::npos) {
          wellFormed = false;
          break;
        }
        field.append(line.substr(i, quote - i));
        i = quote + 1;
        // A doubled quote stands for one quote character and the field goes on: "a""b" is read as
        // a, then a quote, then b. A single quote ends the field.
        if (i < line.size() && line[i] == '"') {
          field += '"';
          ++i;
          continue;
        }
        break;
      }
      // After the closing quote only a comma or the end of the line may follow, so "a"b is refused
      // rather than joined.
      if (!wellFormed || (i < line.size() && line[i] != ',')) {
        wellFormed = false;
        break;
      }
    } else {
      std::size_t comma = line.find(',', i);
      // With no comma left the count is npos, which takes the rest of the line. i may equal
      // line.size() here, which substr allows and which gives an empty field.
      std::string_view raw = line.substr(i, comma == std::string_view::npos ? comma : comma - i);
      if (raw.find('"') != std::string_view::npos) {
        wellFormed = false;
        break;
      }
      field.assign(raw);
      i = comma == std::string_view::npos ? line.size() : comma;
    }
    // i is at the end or on a comma. For "a," it is on the comma, so the loop runs once more and
    // adds an empty second field; a trailing comma therefore counts as a field.
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  // Drops strings left over from a longer earlier line; the callers check the field count through
  // fields.size().
  fields.resize(count);
  return wellFormed;
}

// Reads ADDRESS/LENGTH, or a bare address as a network of that one address. Both outputs may
// already be written when an error is returned, so use them only on success.
geotrace::Error ParseNetwork(std::string_view text, IpAddress& address, int& length) {
  std::size_t slash = text.find('/');
  geotrace::Result<IpAddress> parsed = ParseAddress(text.substr(0, slash));
  if (parsed.error) return geotrace::Error(shown(text) + " is not a network (ADDRESS/LENGTH)");
  address = parsed.value;
  int maxLength = address.v4 ? 32 : 128;
  length = maxLength;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // The whole text after the slash must be the number: "/24x" fails on the end check, "/08" on
    // the leading zero, "/33" on the IPv4 maximum. "/0" passes.
    auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || status != std::errc{} || end != digits.data() + digits.size() ||
        (digits.size() > 1 && digits[0] == '0') || length < 0 || length > maxLength) {
      return geotrace::Error(shown(text) + ": prefix length must be 0-" +
                             std::to_string(maxLength));
    }
  }
  bool hostBits = address.v4 ? (V4Key(address) & PrefixRange<std::uint32_t>(0, length, 0).last) != 0
                             : (V6Key(address) & PrefixRange<Uint128>(0, length, 0).last) != 0;
  if (hostBits) return geotrace::Error(shown(text) + " has bits set beyond its prefix length");
  return {};
}

// Builds the source from lines of start,end,asn,organisation. One bad line fails the whole parse
// and no partly filled source is returned.
geotrace::Result<std::unique_ptr<AsnSource>> AsnSource::Parse(const std::string& path,
                                                              std::string_view text) {
  auto source = std::unique_ptr<AsnSource>(new AsnSource);
  source->path_ = path;
  std::vector<Range<std::uint32_t, AsnRecord>> v4;
  std::vector<Range<Uint128, AsnRecord>> v6;
  // Organisation name to its position in organisationStarts_, needed only while parsing, so that a
  // name shared by many ranges is stored once.
  std::unordered_map<std::string, std::uint32_t> organisationIndex;
  std::vector<std::string> fields;
  bool seenRecord = false;

  geotrace::Error error = forEachLine(text, [&](std::size_t number, std::string_view line) {
    // Kept up to date here so that the check for a final line break, after the loop, can name the
    // last line.
    source->lines_ = number;
    if (trimmed(line).empty()) {
      ++source->skipped_;
      return geotrace::Error{};
    }
    if (!SplitCsvLine(line, fields)) return lineError(path, number, "a quote is not closed");
    // Parsed before the field count is checked because the header test needs to know whether this
    // is an address.
    geotrace::Result<IpAddress> first = ParseAddress(fields[0]);
    // A header line naming the columns may open the file.
    if (!seenRecord && first.error && !fields[0].empty() &&
        fields[0].find_first_not_of("abcdefghijklmnopqrstuvwxyz_ ") == std::string::npos) {
      ++source->skipped_;
      // Only the first line that is not blank can be a header. A second line of column names falls
      // through to the checks below and is an error.
      seenRecord = true;
      return geotrace::Error{};
    }
    seenRecord = true;
    if (fields.size() != 4) {
      return lineError(
          path, number,
          "expected 4 fields (start,end,asn,organisation), found " + std::to_string(fields.size()));
    }
    if (first.error)
      return lineError(path, number, "start " + shown(fields[0]) + " is not an IP address");
    geotrace::Result<IpAddress> last = ParseAddress(fields[1]);
    if (last.error)
      return lineError(path, number, "end " + shown(fields[1]) + " is not an IP address");
    // A range goes into either the IPv4 or the IPv6 table, and the comparison below needs both
    // ends as keys of the same kind.
    if (first.value.v4 != last.value.v4) {
      return lineError(path, number, "start and end are of different address families");
    }
    bool ordered = first.value.v4 ? V4Key(first.value) <= V4Key(last.value)
                                  : V6Key(first.value) <= V6Key(last.value);
    if (!ordered) return lineError(path, number, "start is after end");
    const std::string& asnText = fields[2];
    std::uint32_t asn = 0;
    // Parsing into an unsigned 32-bit number makes from_chars itself refuse a minus sign and
    // values above 4294967295.
    auto [end, status] = std::from_chars(asnText.data(), asnText.data() + asnText.size(), asn);
    if (asnText.empty() || status != std::errc{} || end != asnText.data() + asnText.size()) {
      return lineError(path, number,
                       "AS number " + shown(asnText) + " is not a number 0-4294967295");
    }
    // AS 0 marks space that no AS originates (RFC 7607): nothing to tell.
    if (asn == 0) {
      // Reached only after the checks above, so an AS 0 line must still be well formed. Its
      // organisation name is not stored.
      ++source->skipped_;
      return geotrace::Error{};
    }
    // The new slot number is the size of organisationStarts_ before the push below, so the two
    // must stay in step. For the names A, BCD, A the starts become 0 and 1, the joined text is
    // "ABCD", and the third row reuses slot 0.
    auto [slot, added] = organisationIndex.try_emplace(
        fields[3], static_cast<std::uint32_t>(source->organisationStarts_.size()));
    if (added) {
      source->organisationStarts_.push_back(
          static_cast<std::uint32_t>(source->organisations_.size()));
      source->organisations_ += fields[3];
    }
    AsnRecord value{asn, slot->second};
    ++source->ranges_;
    if (first.value.v4) {
      v4.push_back({V4Key(first.value), V4Key(last.value), value});
    } else {
      v6.push_back({V6Key(first.value), V6Key(last.value), value});
    }
    return geotrace::Error{};
  });
  if (error) return {nullptr, error};
  // A copy cut short mid-line would otherwise pass as a record with a
  // shortened name.
  if (text.empty() || text.back() != '\n') {
    // An empty text ends up here as well. Errors found in a line were returned earlier and take
    // precedence.
    return {nullptr, lineError(path, source->lines_, "no line break at the end (file cut short?)")};
  }
  // A file of nothing but a header, blank lines or AS 0 rows is an error, not an empty source.
  if (source->ranges_ == 0) return {nullptr, geotrace::Error(path + ": no ASN ranges")};
  // A closing entry, so that the last name also has a next start to end at. It must be added once,
  // after all names: the starts 0, 1 become 0, 1, 4 for "ABCD".
  source->organisationStarts_.push_back(static_cast<std::uint32_t>(source->organisations_.size()));
  source->organisations_.shrink_to_fit();
  source->v4_ = RangeTable<std::uint32_t, AsnRecord>(std::move(v4));
  source->v6_ = RangeTable<Uint128, AsnRecord>(std::move(v6));
  return {std::move(source), {}};
}

// Returns whether the address lies in a range, even if both fields were already set and nothing
// changed.
bool AsnSource::Fill(const IpAddress& address, Location& location) const {
  const AsnRecord* record = find(address);
  if (record == nullptr) return false;
  if (location.asNumber.empty()) location.asNumber = std::to_string(record->asn);
  // A name runs from its own start to the next one. With starts 0, 1, 4 organisation 1 is 3 bytes
  // from offset 1, "BCD". The + 1 stays in bounds thanks to the closing entry added by Parse.
  std::uint32_t begin = organisationStarts_[record->organisation];
  std::uint32_t end = organisationStarts_[record->organisation + 1];
  fillEmpty(location.isp, std::string_view(organisations_).substr(begin, end - begin));
  return true;
}

// The skipped count covers blank lines, the header and AS 0 rows. One is taken off the starts for
// the closing entry, which is no organisation.
std::string AsnSource::Describe() const {
  std::string skipped = skipped_ == 0 ? "" : ", " + std::to_string(skipped_) + " lines skipped";
  return path_ + " (ASN ranges: " + std::to_string(ranges_) + " ranges, " +
         std::to_string(organisationStarts_.size() - 1) + " organisations" + skipped + ")";
}

// The first line that is neither blank nor a '#' comment is the header, and it fixes the order and
// number of fields for the rows after it. As with the ASN file, one bad line fails the whole
// parse.
geotrace::Result<std::unique_ptr<Overlay>> Overlay::Parse(const std::string& path,
                                                          std::string_view text) {
  auto overlay = std::unique_ptr<Overlay>(new Overlay);
  overlay->path_ = path;
  std::vector<Range<std::uint32_t>> v4;
  std::vector<Range<Uint128>> v6;
  std::vector<std::string> fields;
  // Latitude and longitude columns hold nullptr too; they are found through their own indexes
  // below.
  std::vector<LocationField> columns;  // nullptr: the network column
  std::size_t networkColumn = 0;
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t latitudeColumn = kNone, longitudeColumn = kNone;
  bool haveHeader = false;
  // Networks already given, with the line of each. ParseNetwork refuses stray host bits, so equal
  // networks have equal keys, and a bare IPv4 address clashes with the same address written with
  // /32. Nested networks differ in length and may both appear.
  std::map<std::tuple<bool, std::array<std::uint8_t, 16>, int>, std::size_t> seen;

  geotrace::Error error = forEachLine(text, [&](std::size_t number, std::string_view line) {
    std::string_view content = trimmed(line);
    if (content.empty() || content.front() == '#') return geotrace::Error{};
    // Splits the line as it stands, not the trimmed view, so spaces around a value reach the
    // fields. Names, networks and coordinates are trimmed where they are read; other values are
    // stored with their spaces.
    if (!SplitCsvLine(line, fields)) return lineError(path, number, "a quote is not closed");
    if (!haveHeader) {
      haveHeader = true;
      bool haveNetwork = false;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string_view name = trimmed(fields[i]);
        LocationField member = nullptr;
        bool known = name == "network";
        if (name == "latitude" || name == "longitude") {
          known = true;
          (name == "latitude" ? latitudeColumn : longitudeColumn) = i;
        }
        for (const auto& [fieldName, fieldMember] : kLocationFields) {
          if (name == fieldName) {
            member = fieldMember;
            known = true;
          }
        }
        if (!known) {
          return lineError(path, number,
                           "unknown column " + shown(name) +
                               " (the header names network and any of country, city, prov, "
                               "isp, asNumber, continent, owner, zipcode, timezone, areaCode, "
                               "latitude, longitude)");
        }
        // Compares trimmed names, so "city" and " city" count as the same column. Without this the
        // later column would silently replace the earlier one.
        for (std::size_t j = 0; j < i; ++j) {
          if (trimmed(fields[j]) == name) {
            return lineError(path, number, "column " + shown(name) + " named twice");
          }
        }
        if (name == "network") {
          haveNetwork = true;
          networkColumn = i;
        }
        // Pushed for every column, with or without a member, so that columns[i] always describes
        // fields[i].
        columns.push_back(member);
      }
      if (!haveNetwork) return lineError(path, number, "the header has no network column");
      // Checked once here, so the row code need only test latitudeColumn to know that both indexes
      // are valid.
      if ((latitudeColumn == kNone) != (longitudeColumn == kNone)) {
        return lineError(path, number, "latitude and longitude columns go together");
      }
      return geotrace::Error{};
    }
    // This also keeps the column indexes found in the header within bounds for the row.
    if (fields.size() != columns.size()) {
      return lineError(path, number,
                       "expected " + std::to_string(columns.size()) +
                           " fields as in the header, found " + std::to_string(fields.size()));
    }
    IpAddress address;
    int length = 0;
    if (geotrace::Error bad = ParseNetwork(trimmed(fields[networkColumn]), address, length)) {
      return lineError(path, number, bad.message());
    }
    auto [previous, added] = seen.try_emplace({address.v4, address.bytes, length}, number);
    if (!added) {
      return lineError(
          path, number,
          "network given twice (first on line " + std::to_string(previous->second) + ")");
    }
    // Parsed before a record is appended, so that a record is added only for a row that passed its
    // checks.
    std::optional<Coordinates> coordinates;
    if (latitudeColumn != kNone) {
      if (geotrace::Error bad = parseCoordinates(trimmed(fields[latitudeColumn]),
                                                 trimmed(fields[longitudeColumn]), coordinates)) {
        return lineError(path, number, bad.message());
      }
    }
    Location& record = overlay->records_.emplace_back();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // A null member pointer must not be applied, so the network and coordinate columns are
      // passed over.
      if (columns[i] != nullptr) record.*columns[i] = fields[i];
    }
    record.coordinates = coordinates;
    // The table stores the position of the record just appended, so this must follow emplace_back.
    // The first row gets 0.
    addNetwork(v4, v6, address, length, static_cast<std::uint32_t>(overlay->records_.size() - 1));
    return geotrace::Error{};
  });
  if (error) return {nullptr, error};
  // A header without rows is accepted and gives an overlay that matches nothing.
  if (!haveHeader) return {nullptr, geotrace::Error(path + ": no header line naming the columns")};
  overlay->v4_ = RangeTable<std::uint32_t>(std::move(v4));
  overlay->v6_ = RangeTable<Uint128>(std::move(v6));
  return {std::move(overlay), {}};
}

// Returns true when a network covers the address, even if the record had nothing to add. Values
// already in the location are kept.
bool Overlay::Fill(const IpAddress& address, Location& location) const {
  const std::uint32_t* value = find(address);
  if (value == nullptr) return false;
  const Location& record = records_[*value];
  for (const auto& [name, member] : kLocationFields) fillEmpty(location.*member, record.*member);
  // Taken as a pair or not at all, so a latitude from one source is never joined to a longitude
  // from another.
  if (!location.coordinates) location.coordinates = record.coordinates;
  return true;
}

// Each accepted row adds one record, so the record count is the number of networks.
std::string Overlay::Describe() const {
  return path_ + " (overlay: " + std::to_string(records_.size()) + " networks)";
}

namespace {

// IANA's IPv4 and IPv6 special-purpose address registries, with the multicast
// blocks, which have registries of their own. One name for what both families
// have alike (the registries write "Loopback" and "Loopback Address",
// "Link Local" and "Link-Local Unicast"), so that a host's two loopbacks read
// the same.
constexpr SpecialPurpose::Entry kSpecialPurpose[] = {
    {"0.0.0.0/8", "This network", "RFC 791"},
    {"0.0.0.0/32", "This host on this network", "RFC 1122"},
    {"10.0.0.0/8", "Private-Use", "RFC 1918"},
    {"100.64.0.0/10", "Shared Address Space", "RFC 6598"},
    {"127.0.0.0/8", "Loopback", "RFC 1122"},
    {"169.254.0.0/16", "Link-Local", "RFC 3927"},
    {"172.16.0.0/12", "Private-Use", "RFC 1918"},
    {"192.0.0.0/24", "IETF Protocol Assignments", "RFC 6890"},
    {"192.0.0.0/29", "IPv4 Service Continuity Prefix", "RFC 7335"},
    {"192.0.0.8/32", "IPv4 dummy address", "RFC 7600"},
    {"192.0.0.9/32", "Port Control Protocol Anycast", "RFC 7723"},
    {"192.0.0.10/32", "Traversal Using Relays around NAT Anycast", "RFC 8155"},
    {"192.0.0.170/32", "NAT64/DNS64 Discovery", "RFC 8880"},
    {"192.0.0.171/32", "NAT64/DNS64 Discovery", "RFC 8880"},
    {"192.0.2.0/24", "Documentation (TEST-NET-1)", "RFC 5737"},
    {"192.31.196.0/24", "AS112-v4", "RFC 7535"},
    {"192.52.193.0/24", "AMT", "RFC 7450"},
    {"192.88.99.0/24", "Deprecated (6to4 Relay Anycast)", "RFC 7526"},
    {"192.168.0.0/16", "Private-Use", "RFC 1918"},
    {"192.175.48.0/24", "Direct Delegation AS112 Service", "RFC 7534"},
    {"198.18.0.0/15", "Benchmarking", "RFC 2544"},
    {"198.51.100.0/24", "Documentation (TEST-NET-2)", "RFC 5737"},
    {"203.0.113.0/24", "Documentation (TEST-NET-3)", "RFC 5737"},
    {"224.0.0.0/4", "Multicast", "RFC 5771"},
    {"240.0.0.0/4", "Reserved", "RFC 1112"},
    {"255.255.255.255/32", "Limited Broadcast", "RFC 919"},
    {"::/128", "Unspecified Address", "RFC 4291"},
    {"::1/128", "Loopback", "RFC 4291"},
    {"64:ff9b::/96", "IPv4-IPv6 Translation", "RFC 6052"},
    {"64:ff9b:1::/48", "IPv4-IPv6 Translation", "RFC 8215"},
    {"100::/64", "Discard-Only Address Block", "RFC 6666"},
    {"2001::/23", "IETF Protocol Assignments", "RFC 2928"},
    {"2001::/32", "TEREDO", "RFC 4380"},
    {"2001:2::/48", "Benchmarking", "RFC 5180"},
    {"2001:db8::/32", "Documentation", "RFC 3849"},
    {"2002::/16", "6to4", "RFC 3056"},
    {"3fff::/20", "Documentation", "RFC 9637"},
    {"5f00::/16", "Segment Routing (SRv6) SIDs", "RFC 9602"},
    {"fc00::/7", "Unique-Local", "RFC 4193"},
    {"fe80::/10", "Link-Local", "RFC 4291"},
    {"ff00::/8", "Multicast", "RFC 4291"},
};

}  // namespace

// Turns the built-in table into the two lookup tables, with the row number as the value so that
// Find can get back to the entry.
SpecialPurpose::SpecialPurpose() {
  std::vector<Range<std::uint32_t>> v4;
  std::vector<Range<Uint128>> v6;
  for (std::uint32_t i = 0; i < std::size(kSpecialPurpose); ++i) {
    IpAddress address;
    int length = 0;
    // The input is compiled in, so a row that does not parse is a programming error: it stops the
    // program at construction instead of leaving a gap in the registry.
    if (ParseNetwork(kSpecialPurpose[i].network, address, length)) std::abort();  // a typo above
    addNetwork(v4, v6, address, length, i);
  }
  v4_ = RangeTable<std::uint32_t>(std::move(v4));
  v6_ = RangeTable<Uint128>(std::move(v6));
}

// Null means that no listed block holds the address. Otherwise the pointer leads into the constant
// table, so it stays valid for the whole run, and callers need not free it.
const SpecialPurpose::Entry* SpecialPurpose::Find(const IpAddress& address) const {
  const std::uint32_t* value = find(address);
  return value == nullptr ? nullptr : &kSpecialPurpose[*value];
}

}  // namespace geodb::internal
