/*
 * Turns an answer body into a Response in two passes: CheckJson first proves the text well-formed,
 * then Decoder walks it again and fills the fields. Because the syntax is already settled, the
 * second pass steps over punctuation by count and mostly reads without bounds checks. Unknown keys
 * are skipped, null leaves a field as it was, and a member of the wrong type is noted without
 * stopping the walk. The readers share the cursor pos_: each starts with it on its value and must
 * leave it just past that value.
 */
#include "cmd/main/json/response.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/text.h"
#include "cmd/main/json/scanner.h"
#include "cmd/main/json/strings.h"

namespace geotrace {

namespace {

// Matches a member key against a record's declared keys: exact first, then
// ignoring ASCII case, where U+017F (long s) also stands for s and S. The
// declared keys are ASCII, so no other non-ASCII character can match.
bool FoldEquals(std::string_view key, std::string_view declared) {
  // `k` runs over the key's bytes apart from the loop over `declared`, since a long s takes two
  // bytes for one declared letter. A key "i", U+017F, "p" is four bytes long and still matches
  // "isp": k goes 0, 1, 3, 4.
  std::size_t k = 0;
  for (const char d : declared) {
    if (k >= key.size()) return false;
    const char want = AsciiLower(d);
    if (key.substr(k, 2) == "\xC5\xBF") {
      if (want != 's') return false;
      k += 2;
      continue;
    }
    if (AsciiLower(key[k]) != want) return false;
    ++k;
  }
  // Refuses a key that merely starts with the declared name, such as "cityname" for "city".
  return k == key.size();
}

// The result is a position in `declared`, which callers use to pick the target field. The exact
// pass covers the whole array before folding is tried, so an exact match is never lost to an
// earlier entry that matches only by case.
template <std::size_t N>
std::optional<std::size_t> MatchField(std::string_view key,
                                      const std::array<std::string_view, N>& declared) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == declared[i]) return i;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (FoldEquals(key, declared[i])) return i;
  }
  return std::nullopt;
}

// The order must stay in step with the pointer table in GeoDataField, as one index serves both.
// These spellings also appear in mismatch messages.
constexpr std::array<std::string_view, 10> kGeoDataKeys = {
    "continent", "country",  "owner",    "isp",  "zipcode",
    "timezone",  "areaCode", "asNumber", "prov", "city"};
constexpr std::array<std::string_view, 3> kResponseKeys = {"error", "error_message", "data"};

// `index` must come from a match against kGeoDataKeys; it is not checked here. The pointer
// returned points into `data`.
std::string* GeoDataField(geoData& data, std::size_t index) {
  std::string* fields[] = {&data.Continent, &data.Country,  &data.Owner,    &data.Isp,
                           &data.Zipcode,   &data.Timezone, &data.AreaCode, &data.AsNumber,
                           &data.Prov,      &data.City};
  return fields[index];
}

enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
  }
  return "";
}

// Parses a plain integer (optional minus, digits only) within the signed
// 64-bit range; anything else is no integer here.
std::optional<int64_t> PlainInt64(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Gathered unsigned so that 9223372036854775808, the magnitude of the lowest int64, fits before
  // the sign is applied.
  uint64_t magnitude = 0;
  for (const char c : text) {
    // This also turns away fractions and exponents: "1.0" and "1e3" are valid JSON numbers but not
    // plain integers.
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(c - '0'), &magnitude)) {
      return std::nullopt;
    }
  }
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the minus are not.
  if (magnitude > (negative ? kMaxMagnitude : kMaxMagnitude - 1)) return std::nullopt;
  // Two's complement negation in unsigned arithmetic, then a defined conversion.
  return static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
}

// Walks a body already known to be well-formed, so it needs no error checks.
class Decoder {
 public:
  explicit Decoder(std::string_view body) : body_(body) {}

  // A top-level null counts as an empty answer: no error, and `response` stays untouched. Past
  // this point mismatches are only recorded, so fields after a bad one are still filled and the
  // error comes out at the end.
  geotrace::Error Read(Response& response) {
    SkipSpace();
    const Kind kind = PeekKind();
    if (kind == Kind::kNull) return {};
    if (kind != Kind::kObject) {
      return geotrace::Error(std::string("cannot read ") + KindName(kind) +
                             " into value of type Response");
    }
    // A repeated key is handled each time it occurs, so a later text or number replaces an earlier
    // one. A second "data" object overwrites only the fields it names itself.
    ReadObject([&](std::string_view key) {
      const auto field = MatchField(key, kResponseKeys);
      if (!field) {
        SkipValue();
      } else if (*field == 0) {
        ReadError(response.Error);
      } else if (*field == 1) {
        ReadText(response.ErrorMessage, "Response", "error_message");
      } else {
        ReadData(response.Data);
      }
    });
    return first_mismatch_ ? *first_mismatch_ : geotrace::Error();
  }

 private:
  // No bounds check: the caller must know that a byte is left, which inside an unclosed object or
  // string the earlier syntax check guarantees.
  unsigned char Peek() const { return static_cast<unsigned char>(body_[pos_]); }
  void SkipSpace() {
    while (pos_ < body_.size() &&
           (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }

  Kind PeekKind() const {
    switch (Peek()) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
      case 'f':
        return Kind::kBool;
      case 'n':
        return Kind::kNull;
      default:
        // In a well-formed body only a minus or a digit is left to begin a value.
        return Kind::kNumber;
    }
  }

  void Mismatch(const std::string& met, std::string_view record, std::string_view path,
                std::string_view type) {
    // Keeps the first mismatch in body order; later ones are dropped. A number under
    // "error_message" gives "cannot read number into field Response.error_message of type string".
    if (first_mismatch_) return;
    std::string message = "cannot read ";
    message += met;
    message += " into field ";
    message += record;
    message += '.';
    message += path;
    message += " of type ";
    message += type;
    first_mismatch_ = geotrace::Error(std::move(message));
  }

  // For each member of the object at the cursor, hands the decoded key to
  // `on_member` with the cursor at the member's value, which it must consume.
  template <typename OnMember>
  void ReadObject(OnMember&& on_member) {
    ++pos_;  // '{'
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      SkipSpace();
      const std::string key = ReadString();
      SkipSpace();
      ++pos_;  // ':'
      SkipSpace();
      on_member(key);
      SkipSpace();
      if (Peek() == '}') {
        ++pos_;
        return;
      }
      // What is not '}' here must be a comma, and another key must follow it, because the syntax
      // check refuses a trailing comma.
      ++pos_;  // ','
    }
  }

  // The string's contents, cursor left after its closing quote.
  std::string_view StringContents() {
    const std::size_t begin = ++pos_;
    while (Peek() != '"') pos_ += Peek() == '\\' ? 2 : 1;
    // The length uses the closing quote's position before the increment, so the quote is left out
    // of the view but stepped over by the cursor.
    return body_.substr(begin, pos_++ - begin);
  }

  std::string ReadString() { return DecodeJsonString(StringContents()); }

  // Takes any run of number characters without checking their order. In a well-formed body a
  // number is followed by white space, a comma, a closing bracket or the end, none of which is in
  // the set.
  std::string_view NumberText() {
    const std::size_t begin = pos_;
    while (pos_ < body_.size()) {
      const unsigned char c = Peek();
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
        break;
      }
      ++pos_;
    }
    return body_.substr(begin, pos_ - begin);
  }

  // Reads over one value of any depth without recursion.
  void SkipValue() {
    // Counts open brackets. For {"a":[1]} depth goes to 1 at '{', 2 at '[', 1 at ']' and 0 at '}',
    // which ends the loop; a plain string, number or literal ends it after one round. Commas and
    // colons turn up only while depth is above zero.
    std::size_t depth = 0;
    do {
      SkipSpace();
      switch (Peek()) {
        case '{':
        case '[':
          ++depth;
          ++pos_;
          break;
        case '}':
        case ']':
          --depth;
          ++pos_;
          break;
        case ',':
        case ':':
          ++pos_;
          break;
        case '"':
          StringContents();
          break;
        case 't':
        case 'n':
          pos_ += 4;
          break;
        case 'f':
          pos_ += 5;
          break;
        default:
          NumberText();
          break;
      }
    } while (depth > 0);
  }

  void ReadText(std::string& field, std::string_view record, std::string_view path) {
    const Kind kind = PeekKind();
    if (kind == Kind::kString) {
      field = ReadString();
      return;
    }
    // A value of the wrong type must still be skipped, or ReadObject would look for its comma in
    // the middle of it.
    if (kind != Kind::kNull) Mismatch(KindName(kind), record, path, "string");
    SkipValue();
  }

  void ReadError(int64_t& field) {
    const Kind kind = PeekKind();
    if (kind == Kind::kNumber) {
      const std::string_view text = NumberText();
      if (const auto value = PlainInt64(text)) {
        field = *value;
      } else {
        // The message quotes the number: 1.5 gives "cannot read number 1.5 into field
        // Response.error of type int64". NumberText has already consumed it, so this branch must
        // not reach SkipValue.
        Mismatch("number " + std::string(text), "Response", "error", "int64");
      }
      return;
    }
    if (kind != Kind::kNull) Mismatch(KindName(kind), "Response", "error", "int64");
    SkipValue();
  }

  void ReadData(geoData& data) {
    const Kind kind = PeekKind();
    if (kind != Kind::kObject) {
      if (kind != Kind::kNull) Mismatch(KindName(kind), "Response", "data", "geoData");
      SkipValue();
      return;
    }
    ReadObject([&](std::string_view key) {
      const auto field = MatchField(key, kGeoDataKeys);
      if (!field) {
        SkipValue();
        return;
      }
      // Built from the declared key, not the received one, so a body that spells it "ISP" is still
      // reported as "data.isp".
      const std::string path = "data." + std::string(kGeoDataKeys[*field]);
      ReadText(*GeoDataField(data, *field), "geoData", path);
    });
  }

  // A view, not a copy: the body must outlive the decoder.
  std::string_view body_;
  std::size_t pos_ = 0;
  std::optional<geotrace::Error> first_mismatch_;
};

}  // namespace

geotrace::Error ReadResponse(std::string_view body, Response& response) {
  // Must come first: Decoder could read past the end of a malformed body. On this path `response`
  // has not been written to.
  if (geotrace::Error malformed = CheckJson(body)) return malformed;
  return Decoder(body).Read(response);
}

}  // namespace geotrace
