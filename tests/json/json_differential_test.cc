// Compares the reader's accept/reject verdict on the well-formedness of a body
// with nlohmann/json's, over generated and mutated bodies and the fuzz seeds.
// Every disagreement must be one of the deliberate differences below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/main/json/scanner.h"

namespace geotrace {
namespace {

// nlohmann's verdict with its reason, obtained without exceptions.
struct Verdict {
  // Overwritten by TheirVerdict together with the reason, which stays empty for an accepted body.
  bool accepted = true;
  std::string reason;
};

// Receives nlohmann's parse events and discards the values, so no document is built. Returning
// true tells the parser to continue, which leaves the verdict to its syntax and range checks
// alone.
class VerdictSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string reason;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Replaces the exception the parser would otherwise throw. The text is kept because Classify
  // searches it for the kind of refusal, and false stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    reason = e.what();
    return false;
  }
};

Verdict TheirVerdict(const std::string& body) {
  VerdictSax sax;
  // sax_parse is strict by default: it also demands that nothing follows the value, as CheckJson
  // does, so the two verdicts answer the same question.
  const bool accepted = nlohmann::json::sax_parse(body, &sax);
  return {accepted, sax.reason};
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The deliberate differences, by the side that accepts.
enum class Difference {
  // Both sides gave the same verdict, whether they accepted or rejected the body.
  kNone,
  kInvalidUnicodeAcceptedHere,  // ill-formed UTF-8 and lone surrogates become U+FFFD here
  kHugeNumberAcceptedHere,      // nlohmann refuses numbers beyond the double range
  kTooDeepRejectedHere,         // more than 10000 levels; nlohmann has no depth limit
  kByteOrderMarkRejectedHere,   // nlohmann skips a leading UTF-8 byte order mark
  kNulAfterValueRejectedHere,   // nlohmann takes a NUL byte between tokens as end of input
  // The outcome that makes the comparison fail; the differences above are only counted there.
  kUnexplained,
};

// Takes out what only this reader accepts from a body it accepted: bytes
// above 0x7F in strings become 'a', surrogate escapes become \u0041, and
// exponents outside strings become 0. What remains must satisfy nlohmann too.
std::string WithoutWhatOnlyWeAccept(const std::string& body) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < body.size()) {
        if (body[i + 1] == 'u' && i + 5 < body.size()) {
          const std::string hex = body.substr(i + 2, 4);
          const unsigned long unit = std::stoul(hex, nullptr, 16);
          out += unit >= 0xD800 && unit <= 0xDFFF ? "\\u0041" : "\\u" + hex;
          // Five here and one from the loop step over the six characters of the escape.
          i += 5;
        } else {
          out += c;
          // Copies the escaped character along with its backslash. Otherwise the quote in \" would
          // be taken for the end of the string and the rest of the body read in the wrong state.
          out += body[++i];
        }
        continue;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        // Works byte by byte, so the pair C0 AF becomes aa and valid multi-byte characters are
        // flattened too.
        out += 'a';
        continue;
      }
      out += c;
      continue;
    }
    out += c;
    if (c == '"') {
      // The digit before it tells an exponent from the e in true or false. The sign is kept and
      // the digits are dropped for a single 0: 1e400 becomes 1e0 and -2E+308 becomes -2E+0.
      in_string = true;
    } else if ((c == 'e' || c == 'E') && i > 0 && body[i - 1] >= '0' && body[i - 1] <= '9') {
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) out += body[++i];
      while (i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '9') ++i;
      out += '0';
    }
  }
  return out;
}

// Deepest nesting of brackets and braces outside strings.
std::size_t MaxDepth(const std::string& body) {
  // Counts on its own, without the scanner, so that it can confirm the scanner's depth error. It
  // also has to cope with malformed bodies, so a closer at depth 0 is ignored and kinds of bracket
  // are not matched.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      // Passes over the escaped character, so \" does not end the string. A backslash as the last
      // byte moves i past the end, and the loop condition stops there.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Explains a disagreement by one deliberate difference, and proves the
// explanation: with that difference taken out, the verdicts agree.
Difference Classify(const std::string& body) {
  const Error ours = CheckJson(body);
  const Verdict theirs = TheirVerdict(body);
  // An Error is true when the body was refused, so !ours means accepted here. Equal verdicts end
  // the matter, and the reasons for two refusals are not compared.
  if (!ours == theirs.accepted) return Difference::kNone;
  if (!ours) {
    const std::string repaired = WithoutWhatOnlyWeAccept(body);
    // nlohmann's reason alone is not enough: the body may hold a second disagreement further on.
    // Only when both sides accept the repaired body does the named difference explain the whole of
    // it.
    if (CheckJson(repaired) || !TheirVerdict(repaired).accepted) return Difference::kUnexplained;
    if (Contains(theirs.reason, "ill-formed UTF-8") || Contains(theirs.reason, "surrogate U+")) {
      return Difference::kInvalidUnicodeAcceptedHere;
    }
    if (Contains(theirs.reason, "number overflow")) return Difference::kHugeNumberAcceptedHere;
    return Difference::kUnexplained;
  }
  // From here on this reader refused the body and nlohmann accepted it.
  const std::string& message = ours.message();
  // Both the message and the separate count must point to the depth, so a reader that gave this
  // error too early would come out as unexplained.
  if (Contains(message, "' exceeded max depth") && MaxDepth(body) > kMaxJsonDepth) {
    return Difference::kTooDeepRejectedHere;
  }
  // The rest after the three mark bytes is classified in its turn, since it may show another
  // deliberate difference, such as a trailing NUL. The recursion ends because each call gets a
  // shorter body.
  if (body.rfind("\xEF\xBB\xBF", 0) == 0 &&
      message == "invalid character '\\xef' looking for beginning of value" &&
      Classify(body.substr(3)) != Difference::kUnexplained) {
    return Difference::kByteOrderMarkRejectedHere;
  }
  // What stands before the first NUL must be acceptable alone. For "1 \0" that is "1 ", which
  // passes.
  if (message == "invalid character '\\x00' after top-level value" &&
      !CheckJson(body.substr(0, body.find('\0')))) {
    return Difference::kNulAfterValueRejectedHere;
  }
  return Difference::kUnexplained;
}

// Each deliberate difference shown on a minimal body, both verdicts checked.
TEST(JsonDifferential, DeliberateDifferencesHold) {
  using namespace std::string_literals;
  // Bodies with a NUL carry the s suffix, since a plain literal converted to std::string would
  // stop at it. The last six rows mark the borders: 1e-400 underflows rather than overflows, and a
  // NUL inside an open array is refused by both sides.
  const struct {
    std::string body;
    Difference expected;
  } cases[] = {
      {"\"\xFF\"", Difference::kInvalidUnicodeAcceptedHere},
      {"\"\xC0\xAF\"", Difference::kInvalidUnicodeAcceptedHere},
      {"\"\xED\xA0\x80\"", Difference::kInvalidUnicodeAcceptedHere},
      {"[\"\\ud800\"]", Difference::kInvalidUnicodeAcceptedHere},
      {"{\"a\":\"\\udc00\"}", Difference::kInvalidUnicodeAcceptedHere},
      {"1e400", Difference::kHugeNumberAcceptedHere},
      {"[-2e308]", Difference::kHugeNumberAcceptedHere},
      {std::string(10001, '[') + std::string(10001, ']'), Difference::kTooDeepRejectedHere},
      {"\xEF\xBB\xBF{}", Difference::kByteOrderMarkRejectedHere},
      {"{}\0garbage"s, Difference::kNulAfterValueRejectedHere},
      {"1 \0"s, Difference::kNulAfterValueRejectedHere},
      // Agreement where the differences stop.
      {std::string(10000, '[') + std::string(10000, ']'), Difference::kNone},
      {"1e-400", Difference::kNone},
      {"123456789012345678901234567890", Difference::kNone},
      {"\xEF\xBB", Difference::kNone},
      {"[1\0]"s, Difference::kNone},
      {"\"\\ud83d\\ude00\"", Difference::kNone},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes because the deep bodies run to 20002 and would bury the failure message.
    SCOPED_TRACE(testing::PrintToString(c.body.substr(0, 40)));
    EXPECT_EQ(Classify(c.body), c.expected);
  }
}

// splitmix64: the same sequence on every platform and library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    // Unsigned arithmetic wraps by definition, so the overflow in these steps is intended and
    // gives the same bits everywhere.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must not be 0. The remainder favours small results very slightly, which does not matter for
  // choosing test bodies.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  // The array's length is deduced, so entries can be added to a list without touching a count.
  // Doing so changes the choices that follow, and with them the generated bodies.
  template <typename T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  std::uint64_t state_;
};

// Writes bodies by recursive descent: Value picks a kind, and Object and Array call Value again
// one level deeper, all appending to one string. Every choice draws from the same rng_, so a body
// depends on the seed and on all calls made before it.
class BodyGenerator {
 public:
  explicit BodyGenerator(std::uint64_t seed) : rng_(seed) {}

  // Follows the JSON grammar, but strings may hold ill-formed Unicode and numbers may exceed the
  // double range, so the two sides can still disagree.
  std::string ValidIsh() {
    std::string out;
    Space(out);
    Value(out, 0);
    Space(out);
    return out;
  }

  std::string Mutated() {
    std::string body = ValidIsh();
    // One to three edits. Few enough that many bodies remain nearly valid and the error lies deep
    // inside, and some edits leave the body as it was.
    const std::size_t mutations = 1 + rng_.Below(3);
    for (std::size_t m = 0; m < mutations; ++m) Mutate(body);
    return body;
  }

 private:
  void Space(std::string& out) {
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += rng_.Pick(kSpaces);
  }

  void Value(std::string& out, int depth) {
    // Above depth 4 only cases 0 to 3 can be drawn, which are scalars, so the recursion ends. The
    // outermost value has depth 0, so at most five containers are nested. String stands twice and
    // so is drawn twice as often as a number.
    switch (rng_.Below(depth > 4 ? 4 : 7)) {
      case 0:
        String(out);
        break;
      case 1:
        Number(out);
        break;
      case 2: {
        static const char* const kLiterals[] = {"true", "false", "null"};
        out += rng_.Pick(kLiterals);
        break;
      }
      case 3:
        String(out);
        break;
      case 4:
      case 5:
        Object(out, depth);
        break;
      default:
        Array(out, depth);
        break;
    }
  }

  void Object(std::string& out, int depth) {
    // Mixes known names, other capitalisation, a key with U+017F, an unknown name and the empty
    // key. The same key can be drawn twice in one object, which is no syntax error.
    static const char* const kKeys[] = {
        "data",    "DATA",     "error",     "error_message",   "city",
        "CoUnTrY", "asNumber", "as_number", "a\xC5\xBFNumber", "x",
        ""};
    out += '{';
    const std::size_t members = rng_.Below(5);
    for (std::size_t i = 0; i < members; ++i) {
      // Writing the comma before each member but the first avoids a trailing one, which JSON
      // forbids.
      if (i) out += ',';
      Space(out);
      if (rng_.OneIn(3)) {
        String(out);
      } else {
        out += '"';
        out += rng_.Pick(kKeys);
        out += '"';
      }
      Space(out);
      out += ':';
      Space(out);
      Value(out, depth + 1);
      Space(out);
    }
    out += '}';
  }

  void Array(std::string& out, int depth) {
    out += '[';
    const std::size_t elements = rng_.Below(5);
    for (std::size_t i = 0; i < elements; ++i) {
      if (i) out += ',';
      Space(out);
      Value(out, depth + 1);
      Space(out);
    }
    out += ']';
  }

  void Number(std::string& out) {
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "1.5",
                                           "1e3",
                                           "-12.5E-3",
                                           "9223372036854775807",
                                           "9223372036854775808",
                                           "-9223372036854775809",
                                           "1e400",
                                           "-2E+308",
                                           "1e-400",
                                           "0.0",
                                           "3320",
                                           "1E0"};
    // Half of the numbers come from the list, which holds the borders of int64 and of double; the
    // rest are put together digit by digit below.
    if (rng_.OneIn(2)) {
      out += rng_.Pick(kNumbers);
      return;
    }
    if (rng_.OneIn(4)) out += '-';
    // The first digit is 1 to 9, because a leading zero followed by more digits would be
    // malformed.
    out += static_cast<char>('1' + rng_.Below(9));
    for (std::size_t i = rng_.Below(6); i > 0; --i) out += static_cast<char>('0' + rng_.Below(10));
    if (rng_.OneIn(3)) {
      out += '.';
      // At least one digit has to follow the point, hence 1 +. The exponent below has the same
      // rule, and its up to three digits can reach 999, so overflow also arises outside the list.
      for (std::size_t i = 1 + rng_.Below(4); i > 0; --i) {
        out += static_cast<char>('0' + rng_.Below(10));
      }
    }
    if (rng_.OneIn(4)) {
      out += rng_.OneIn(2) ? 'e' : 'E';
      static const char* const kSigns[] = {"", "+", "-"};
      out += rng_.Pick(kSigns);
      for (std::size_t i = 1 + rng_.Below(3); i > 0; --i) {
        out += static_cast<char>('0' + rng_.Below(10));
      }
    }
  }

  void String(std::string& out) {
    static const char* const kPieces[] = {"a",
                                          "Berlin",
                                          " ",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\b",
                                          "\\f",
                                          "\\n",
                                          "\\r",
                                          "\\t",
                                          "\\u00e9",
                                          "\\u00E9",
                                          "\\ud83d\\ude00",
                                          "\\u0000",
                                          "\\u001f",
                                          "\xC3\xA9",
                                          "\xF0\x9F\x98\x80",
                                          "\xE2\x82\xAC",
                                          "'",
                                          "{",
                                          "]",
                                          ":",
                                          ","};
    // Rare pieces that only one side accepts.
    static const char* const kInvalid[] = {
        "\xFF",     "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
        "\xE2\x82", "\\ud800",  "\\udc00",      "\\ud800\\u0041"};
    out += '"';
    for (std::size_t i = rng_.Below(5); i > 0; --i) {
      // Ordinary pieces are whole escapes or whole characters, so joining them in any order keeps
      // the string valid. With one piece in 40 taken from the other list, most strings stay free
      // of ill-formed text.
      out += rng_.OneIn(40) ? rng_.Pick(kInvalid) : rng_.Pick(kPieces);
    }
    out += '"';
  }

  void Mutate(std::string& body) {
    static const char kBytes[] = "{}[]:,\"\\ -+.eE019tfnrulsaxu'\t\n\x01\x1f\x7f\x80\xBF\xEF\xFF";
    // The position may equal the size, which is right for inserting at the end. Erasing and
    // replacing need an existing byte, so those cases test it again and do nothing at the end.
    const std::size_t at = body.empty() ? 0 : rng_.Below(body.size() + 1);
    // The - 1 leaves out the literal's terminating NUL; NUL bytes are added by a case of their
    // own.
    const char byte = kBytes[rng_.Below(sizeof kBytes - 1)];
    switch (rng_.Below(9)) {
      case 0:
        if (at < body.size()) body.erase(at, 1);
        break;
      case 1:
        body.insert(at, 1, byte);
        break;
      case 2:
        if (at < body.size()) body[at] = byte;
        break;
      case 3:
        // The position is never above the size, so this only cuts the body short.
        body.resize(at);
        break;
      case 4: {
        const std::size_t length = rng_.Below(8);
        const std::size_t from = rng_.Below(body.size() + 1);
        // Repeats up to seven bytes from elsewhere in the body. substr stops at the end by itself
        // and returns a copy, so inserting into the same string does not disturb the source.
        body.insert(at, body.substr(from, length));
        break;
      }
      case 5:
        body.insert(at, rng_.OneIn(2) ? "{\"a\":" : "[");
        break;
      case 6:
        // Held back on purpose: a mutation adds the mark with a chance of 1/9 * 1/8 = 1/72, and
        // otherwise changes nothing.
        if (rng_.OneIn(8)) body.insert(0, "\xEF\xBB\xBF");
        break;
      case 7:
        if (rng_.OneIn(4)) body.push_back('\0');
        break;
      default:
        body.insert(at, rng_.OneIn(2) ? "tru" : "nul");
        break;
    }
  }

  Rng rng_;
};

// Bodies around the depth limit, built of objects and arrays alike.
std::vector<std::string> DeepBodies() {
  std::vector<std::string> bodies;
  for (const std::size_t levels : {9999u, 10000u, 10001u, 10002u, 20000u}) {
    bodies.push_back(std::string(levels, '[') + std::string(levels, ']'));
    std::string mixed;
    for (std::size_t i = 0; i < levels / 2; ++i) mixed += "{\"a\":[";
    // An odd count gets one more array in the middle: 10001 levels are 5000 pairs of object and
    // array plus this one.
    if (levels % 2) mixed += "[]";
    for (std::size_t i = 0; i < levels / 2; ++i) mixed += "]}";
    bodies.push_back(mixed);
    bodies.push_back(std::string(levels, '['));  // truncated: both reject
  }
  return bodies;
}

std::vector<std::string> SeedBodies() {
  std::vector<std::string> bodies;
  for (const auto& entry : std::filesystem::directory_iterator(GEOTRACE_JSON_SEEDS)) {
    // Binary mode keeps the bytes as stored, with no line-end translation. The directory's order
    // is unspecified, which is harmless because the bodies are judged one by one.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    bodies.push_back(content.str());
  }
  return bodies;
}

TEST(JsonDifferential, VerdictsAgreeSaveDeliberateDifferences) {
  std::vector<std::string> bodies = SeedBodies();
  ASSERT_GE(bodies.size(), 5u) << "fuzz seeds not found in " << GEOTRACE_JSON_SEEDS;
  for (std::string& deep : DeepBodies()) bodies.push_back(std::move(deep));
  // A fixed seed, so each run judges the same generated bodies. Both loops share the generator, so
  // changing the first count also changes the mutated bodies.
  BodyGenerator generator(20261215);
  for (int i = 0; i < 15000; ++i) bodies.push_back(generator.ValidIsh());
  for (int i = 0; i < 15000; ++i) bodies.push_back(generator.Mutated());

  std::map<Difference, int> differences;
  int both_accept = 0, both_reject = 0;
  for (const std::string& body : bodies) {
    const Difference difference = Classify(body);
    const Error ours = CheckJson(body);
    if (difference == Difference::kNone) {
      // Classify does not say which way the sides agreed, so the verdict is asked for again. The
      // conditional yields one of the two variables itself, and the increment applies to that one.
      ++(ours ? both_reject : both_accept);
      continue;
    }
    ++differences[difference];
    if (difference == Difference::kUnexplained) {
      const Verdict theirs = TheirVerdict(body);
      ADD_FAILURE() << "body " << testing::PrintToString(body.substr(0, 200))
                    << "\n here: " << (ours ? ours.message() : "accepted")
                    << "\n nlohmann: " << (theirs.accepted ? "accepted" : theirs.reason);
    }
  }
  // The generator must reach both verdicts and every deliberate difference, or
  // the comparison proves little.
  EXPECT_GT(both_accept, 5000);
  EXPECT_GT(both_reject, 5000);
  for (const Difference d :
       {Difference::kInvalidUnicodeAcceptedHere, Difference::kHugeNumberAcceptedHere,
        Difference::kTooDeepRejectedHere, Difference::kByteOrderMarkRejectedHere,
        Difference::kNulAfterValueRejectedHere}) {
    // Looking up an absent key inserts it with 0, so a difference that was never met fails here
    // and still appears in the tally below.
    EXPECT_GT(differences[d], 0) << "difference " << static_cast<int>(d) << " never met";
  }
  std::ostringstream tally;
  tally << bodies.size() << " bodies, " << both_accept << " accepted by both, " << both_reject
        << " rejected by both; differences:";
  for (const auto& [d, n] : differences) tally << " [" << static_cast<int>(d) << "]=" << n;
  // Stores the tally in gtest's XML or JSON report as well, where a shift in the numbers can be
  // seen although the test passes.
  RecordProperty("tally", tally.str());
  std::printf("%s\n", tally.str().c_str());
}

}  // namespace
}  // namespace geotrace
