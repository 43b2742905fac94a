// The service's answer bodies. Whatever bytes a data file holds, the body is
// valid JSON: controls and quotes are escaped, invalid UTF-8 becomes U+FFFD.
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "geodb/database.h"

namespace geodb {
namespace {

// These three bytes encode U+FFFD, so every byte replaced makes the output two bytes longer.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at text[i] (RFC 3629, no
// surrogates, no overlongs), or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  // Where char is signed, bytes from 0x80 up would compare as negative numbers without this cast.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t lead = byte(i);
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form of something under U+0800.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate, so the second byte ends at 0x9F.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below: a sequence may be cut off by the end of the text.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool isPlain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Also not <, > and &: escaped, the JSON can stand inside an HTML element.
bool isPlainForHtml(unsigned char c) { return isPlain(c) && c != '<' && c != '>' && c != '&'; }

// The choice of escapes is made at compile time. Bytes from 0x80 up are never plain in either
// form, so they reach the UTF-8 check.
template <bool kForHtml = false>
void appendString(std::string& out, std::string_view text) {
  constexpr auto plainByte = kForHtml ? isPlainForHtml : isPlain;
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // No increment here: each branch moves i forward itself, by one byte, a run or a sequence.
  for (std::size_t i = 0; i < text.size();) {
    // Runs of plain ASCII go in at once.
    std::size_t plain = i;
    while (plain < text.size() && plainByte(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      // The run may have ended with the text, so the loop condition has to be tested again before
      // text[i] is read.
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F || (kForHtml && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (std::size_t length = utf8SequenceLength(text, i); length != 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // One replacement per maximal invalid prefix would need the full
      // Unicode algorithm; one per byte is simpler and equally valid.
      out += kReplacement;
      // Moving on by one byte keeps what follows: 0xE2 and then "A" gives U+FFFD and "A".
      ++i;
    }
  }
  out += '"';
}

// The key goes in unescaped, so it must be a literal that needs no escaping.
void appendField(std::string& out, std::string_view key, std::string_view value, bool last) {
  out += '"';
  out += key;
  out += "\":";
  appendString(out, value);
  if (!last) out += ',';
}

// ,"key":NUMBER in the shortest form that reads back as the same double.
void appendNumber(std::string& out, std::string_view key, double value) {
  out += ",\"";
  out += key;
  out += "\":";
  char text[32];
  // to_chars ignores the locale, so the decimal point stays a point, and it writes no terminator.
  // The longest result, such as -1.7976931348623157e+308, has 24 characters.
  auto written = std::to_chars(text, text + sizeof text, value);
  out.append(text, written.ptr);
}

// ,"source":[...] of the files that answered, where a Database did.
void appendSource(std::string& out, const Answer& answer) {
  // Null leaves the key out altogether, while a Database with no record for the address gives an
  // empty array.
  if (answer.sourceObjects == nullptr) return;
  out += ",\"source\":[";
  bool first = true;
  // The second bound keeps the shift below 64, beyond which it would be undefined.
  for (std::size_t i = 0; i < answer.sourceObjects->size() && i < kMaxLoadedFiles; ++i) {
    // With sourceFiles 5 (binary 101), entries 0 and 2 are listed.
    if ((answer.sourceFiles >> i & 1) == 0) continue;
    if (!first) out += ',';
    first = false;
    // The entry is already JSON, as SourceObjectJson builds it; escaping it would turn the object
    // into a string.
    out += (*answer.sourceObjects)[i];
  }
  out += ']';
}

}  // namespace

// kFound and kSpecialPurpose share one form, and the message is written for kNotCovered alone.
std::string AnswerJson(const Answer& answer) {
  std::string out;
  out.reserve(512);
  if (answer.outcome == Outcome::kNotCovered) {
    out += "{\"error\":1,\"error_message\":";
    appendString(out, answer.message);
    appendSource(out, answer);
    out += '}';
    return out;
  }
  const Location& l = answer.location;
  out += "{\"error\":0,\"error_message\":\"\",\"data\":{";
  appendField(out, "country", l.country, false);
  appendField(out, "city", l.city, false);
  appendField(out, "prov", l.prov, false);
  appendField(out, "isp", l.isp, false);
  appendField(out, "asNumber", l.asNumber, false);
  appendField(out, "continent", l.continent, false);
  appendField(out, "owner", l.owner, false);
  appendField(out, "zipcode", l.zipcode, false);
  appendField(out, "timezone", l.timezone, false);
  // No comma after the last text field, because appendNumber brings its own.
  appendField(out, "areaCode", l.areaCode, true);
  if (l.coordinates) {
    appendNumber(out, "latitude", l.coordinates->latitude);
    appendNumber(out, "longitude", l.coordinates->longitude);
  }
  out += '}';
  appendSource(out, answer);
  out += '}';
  return out;
}

namespace {

// "2026-12-17T18:40:00Z"
std::string utcTime(std::int64_t seconds) {
  auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // Room for the widest year an int can hold. If gmtime_r fails, the text stays empty.
  char text[sizeof "-2147483648-12-31T23:59:59Z"] = "";
  if (gmtime_r(&time, &utc) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

namespace internal {

std::string SourceObjectJson(const LoadedFile& file) {
  std::string out = "{\"file\":";
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the name.
  appendString(out, file.path.substr(file.path.rfind('/') + 1));
  if (!file.package.empty()) {
    out += ",\"package\":";
    appendString(out, file.package);
    out += ",\"version\":";
    appendString(out, file.version);
  }
  out += ",\"built_at\":\"" + utcTime(file.builtAt) + "\"}";
  return out;
}

}  // namespace internal

std::string HealthJson(const Database& db, std::int64_t now) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  std::string out =
      "{\"status\":\"ok\",\"loaded_at\":\"" + utcTime(db.LoadedAt()) + "\",\"files\":[";
  bool first = true;
  for (const LoadedFile& file : db.Files()) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    appendString(out, file.path);
    if (!file.package.empty()) {
      out += ",\"package\":";
      appendString(out, file.package);
      out += ",\"version\":";
      appendString(out, file.version);
    }
    out += ",\"built_at\":\"" + utcTime(file.builtAt) + "\",\"built_from\":";
    appendString(out, file.builtFrom);
    out += ",\"age_days\":";
    // Division drops the part day: 345,599 seconds are 3 days. A build time ahead of `now` gives
    // 0.
    out += std::to_string(now > file.builtAt ? (now - file.builtAt) / kSecondsPerDay : 0);
    out += '}';
  }
  out += "]}";
  return out;
}

// Turns the run-time flag into the compile-time one.
void AppendJsonString(std::string& out, std::string_view text, bool forHtml) {
  if (forHtml) {
    appendString<true>(out, text);
  } else {
    appendString(out, text);
  }
}

std::string ErrorJson(int code, std::string_view message) {
  std::string out = "{\"error\":" + std::to_string(code) + ",\"error_message\":";
  appendString(out, message);
  out += '}';
  return out;
}

}  // namespace geodb
