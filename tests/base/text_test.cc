/*
 * Table-driven checks of the UTF-8, ASCII case, hex digit and quoting helpers, each expectation
 * written out as literal bytes. The DecodeUtf8 cases settle how many bytes a broken sequence
 * takes, and the RepairUtf8 and TerminalSafe cases show the same count as the number of
 * replacement characters. The tests share only two small helpers and no state, so they can run in
 * any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace geotrace {
namespace {

constexpr std::string_view R = kReplacementCharacter;

// Strings with NUL bytes need their length said.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Input after the first sequence must not affect the result. For a broken sequence the length
// covers the bytes that could still have begun a character: E2 82 gives 2, but ED A0 80 gives 1,
// because A0 may not follow ED.
TEST(DecodeUtf8, OneSequenceAtTheStart) {
  struct Case {
    const char* what;
    std::string bytes;
    char32_t codePoint;  // checked only when valid
    // Checked for invalid input as well, where it is at least 1 in each case, so a loop that skips
    // by it moves forward.
    std::size_t length;
    bool valid;
  };
  // The cases sit on both sides of each limit: E0 9F BF would be 0x7FF, which fits two bytes, and
  // F4 90 80 80 would be 0x110000. Some literals are split because a hex escape takes in every hex
  // digit after it: "\xC2A" would be a single escape, not C2 and the letter A.
  const std::vector<Case> cases = {
      {"NUL", Bytes({0x00}), 0, 1, true},
      {"ASCII, rest ignored", "AB", 'A', 1, true},
      {"DEL", "\x7F", 0x7F, 1, true},
      {"lowest two-byte", "\xC2\x80", 0x80, 2, true},
      {"C1 control CSI", "\xC2\x9B", 0x9B, 2, true},
      {"e acute, rest ignored", "\xC3\xA9x", 0xE9, 2, true},
      {"highest two-byte", "\xDF\xBF", 0x7FF, 2, true},
      {"lowest three-byte", "\xE0\xA0\x80", 0x800, 3, true},
      {"euro sign", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"just below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
      {"just above the surrogates", "\xEE\x80\x80", 0xE000, 3, true},
      {"highest three-byte", "\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"lowest four-byte", "\xF0\x90\x80\x80", 0x10000, 4, true},
      {"globe", "\xF0\x9F\x8C\x8D", 0x1F30D, 4, true},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},

      {"overlong slash C0 AF", "\xC0\xAF", 0, 1, false},
      {"overlong C1 BF", "\xC1\xBF", 0, 1, false},
      {"overlong three-byte", "\xE0\x80\xAF", 0, 1, false},
      {"overlong three-byte at the edge", "\xE0\x9F\xBF", 0, 1, false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 1, false},
      {"high surrogate", "\xED\xA0\x80", 0, 1, false},
      {"low surrogate", "\xED\xBF\xBF", 0, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 1, false},
      {"lead F5", "\xF5\x80\x80\x80", 0, 1, false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 0, 1, false},
      {"lone lead C2", "\xC2", 0, 1, false},
      {"two-byte lead before ASCII",
       "\xC2"
       "A",
       0, 1, false},
      {"truncated euro E2 82", "\xE2\x82", 0, 2, false},
      {"euro broken by ASCII",
       "\xE2\x82"
       "A",
       0, 2, false},
      {"euro broken by a new lead", "\xE2\x82\xE2\x82\xAC", 0, 2, false},
      {"truncated four-byte", "\xF0\x9F\x8C", 0, 3, false},
      {"lone continuation 80", "\x80", 0, 1, false},
      {"lone continuation BF", "\xBF", 0, 1, false},
      {"FE", "\xFE", 0, 1, false},
      {"FF", "\xFF", 0, 1, false},
  };
  for (const Case& c : cases) {
    const Utf8Sequence got = DecodeUtf8(c.bytes);
    EXPECT_EQ(got.valid, c.valid) << c.what;
    EXPECT_EQ(got.length, c.length) << c.what;
    if (c.valid) {
      EXPECT_EQ(got.codePoint, c.codePoint) << c.what;
    }
  }
}

// The values are the ends of each encoded length, such as 0x7FF and 0x800, and the neighbours of
// the surrogate gap. Surrogates themselves are left out because DecodeUtf8 rejects them, so they
// could not be read back.
TEST(AppendUtf8, EncodesWhatDecodeReadsBack) {
  for (char32_t codePoint : {0x00u, 0x41u, 0x7Fu, 0x80u, 0xE9u, 0x7FFu, 0x800u, 0x20ACu, 0xD7FFu,
                             0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x1F30Du, 0x10FFFFu}) {
    // A new string for each code point, since AppendUtf8 adds to what is there and DecodeUtf8
    // reads only the start.
    std::string bytes;
    AppendUtf8(bytes, codePoint);
    const Utf8Sequence back = DecodeUtf8(bytes);
    // The cast lets the message print a number: C++20 deletes stream output of char32_t to a
    // narrow stream.
    EXPECT_TRUE(back.valid) << std::hex << static_cast<std::uint32_t>(codePoint);
    // Comparing with the whole size catches surplus bytes after the sequence, which the decoder
    // alone would ignore.
    EXPECT_EQ(back.length, bytes.size()) << std::hex << static_cast<std::uint32_t>(codePoint);
    EXPECT_EQ(back.codePoint, codePoint) << std::hex << static_cast<std::uint32_t>(codePoint);
  }
}

// Valid text, controls included, passes unchanged. F4 90 80 80 becomes four replacements: 90 may
// not follow F4, so F4 stands alone, and the three continuation bytes left are each invalid. In E2
// 82 E2 82 AC only the first two bytes are replaced, by one character, and the euro sign after
// them survives.
TEST(RepairUtf8, OneReplacementPerMaximalInvalidSubpart) {
  // A std::string copy, so that the expected texts can be joined with +.
  const std::string r(R);
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8C\x8D", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8C\x8D"},
      {"controls stay \x01\x7F\xC2\x9B", "controls stay \x01\x7F\xC2\x9B"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xE2\x82", r},
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xF0\x9F\x8C"
       "!",
       r + "!"},
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {"\x80\xBF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(RepairUtf8(c.in), c.out) << testing::PrintToString(c.in);
}

// Unlike RepairUtf8, this replaces valid control characters too, tab and newline among them. The
// C1 control CSI is caught in both shapes, as the bare byte 9B (invalid UTF-8) and as C2 9B
// (valid). Only the control goes: the "[2J" after it stays as plain text.
TEST(TerminalSafe, ControlsAndInvalidBytesBecomeReplacements) {
  const std::string r(R);
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"lone CSI \x9B[31m", "lone CSI " + r + "[31m"},
      {"\xFF", r},
      {"\xFE\xFF", r + r},
      {"overlong \xC0\xAF", "overlong " + r + r},
      {"truncated \xE2\x82", "truncated " + r},
      {"surrogate \xED\xA0\x80", "surrogate " + r + r + r},
      {"C1 in UTF-8 \xC2\x9B[2J", "C1 in UTF-8 " + r + "[2J"},
      {"\x1B[2J", r + "[2J"},
      {"DEL\x7F", "DEL" + r},
      {"tab\tnewline\n", "tab" + r + "newline" + r},
      {Bytes({'N', 'U', 'L', 0}), "NUL" + r},
      {"Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},
      // Printable text, the first character past the C1 range (U+00A0) and
      // characters of every length stay as they are.
      {" ~\xC2\xA0\xC2\xBF\xE6\x9D\xB1\xF0\x9F\x8C\x8D",
       " ~\xC2\xA0\xC2\xBF\xE6\x9D\xB1\xF0\x9F\x8C\x8D"},
      {"Get \"https://geo.test/\x9B\": stopped after 10 redirects",
       "Get \"https://geo.test/" + r + "\": stopped after 10 redirects"},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.out) << testing::PrintToString(c.in);

  // Every control character, one by one.
  std::string controls, replaced;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += '\x7F';
  // U+0080 to U+009F are encoded as C2 followed by the code point's own value as a byte. The
  // std::string is needed because a literal plus a char would be pointer arithmetic.
  for (int c = 0x80; c < 0xA0; ++c) controls += std::string("\xC2") + static_cast<char>(c);
  // One replacement per character, not per byte: 32 + 1 + 32 = 65 replacements for 97 bytes of
  // input.
  for (int i = 0; i < 0x20 + 1 + 0x20; ++i) replaced += r;
  EXPECT_EQ(TerminalSafe(controls), replaced);
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower('A'), 'a');
  EXPECT_EQ(AsciiLower('Z'), 'z');
  EXPECT_EQ(AsciiLower('z'), 'z');
  // Neighbours of the letters, which a bare OR with 0x20 would change.
  for (char c : {'@', '[', '\\', '^', '_', '0', '\xC3'}) EXPECT_EQ(AsciiLower(c), c) << c;

  struct Case {
    std::string_view a, b;
    bool equal, aStartsWithB;
  };
  // The pairs "@" and "`", "[" and "{", and the last bytes 89 and A9 of the accented letters
  // differ only in bit 0x20, just as A and a do, yet must not match.
  const std::vector<Case> cases = {
      {"HTTPS", "https", true, true},
      {"Content-Encoding", "content-encoding", true, true},
      {"https:", "HTTP", false, true},
      {"http", "https", false, false},
      {"", "", true, true},
      {"x", "", false, true},
      {"@", "`", false, false},
      {"[", "{", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // E acute and e acute: not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " = " << c.b;
    // Equality must hold in either order, while the prefix check has a direction: "https:" starts
    // with "HTTP", but not the reverse.
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " = " << c.a;
    EXPECT_EQ(StartsWithIgnoringAsciiCase(c.a, c.b), c.aStartsWithB) << c.a << " ^ " << c.b;
  }
}

TEST(HexDigitValue, BothCasesAndNothingElse) {
  const std::string_view lower = "0123456789abcdef", upper = "0123456789ABCDEF";
  for (std::size_t i = 0; i < lower.size(); ++i) {
    EXPECT_EQ(HexDigitValue(lower[i]), static_cast<int>(i)) << lower[i];
    EXPECT_EQ(HexDigitValue(upper[i]), static_cast<int>(i)) << upper[i];
  }
  // These include the characters just outside the three digit ranges, such as '/' and ':' around 0
  // to 9. '\xC3' is negative where char is signed.
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xC3'})
    EXPECT_EQ(HexDigitValue(c), -1) << c;
}

TEST(Quoting, EachFormEscapesWhatItMust) {
  using Form = std::string (*)(std::string_view);
  const Form printable = QuotePrintable;
  const Form controlBytes = QuoteControlBytes;
  const Form json = JsonStringLiteral;
  struct Case {
    const char* what;
    Form form;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"printable: plain", printable, "five", "\"five\""},
      {"printable: empty", printable, "", "\"\""},
      {"printable: quote and backslash", printable, "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"printable: apostrophe as it is", printable, "'", "\"'\""},
      {"printable: named escapes", printable, "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"printable: other controls in hex", printable, Bytes({0x00, 0x1B, 0x7F}),
       "\"\\x00\\x1b\\x7f\""},
      {"printable: letters of every length", printable, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8D",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8D\""},
      {"printable: C1 control", printable, "\xC2\x9B", "\"\\u009b\""},
      {"printable: no-break space", printable, "\xC2\xA0", "\"\\u00a0\""},
      {"printable: soft hyphen", printable, "\xC2\xAD", "\"\\u00ad\""},
      {"printable: zero-width space", printable, "\xE2\x80\x8B", "\"\\u200b\""},
      {"printable: byte order mark", printable, "\xEF\xBB\xBF", "\"\\ufeff\""},
      {"printable: private use", printable, "\xEE\x80\x80", "\"\\ue000\""},
      {"printable: noncharacter", printable, "\xEF\xBF\xBE", "\"\\ufffe\""},
      {"printable: plane 15 private use", printable, "\xF3\xB0\x80\x80", "\"\\U000f0000\""},
      {"printable: invalid byte", printable, "\xC3\xA9\xC2\x9B\xFF", "\"\xC3\xA9\\u009b\\xff\""},
      {"printable: truncated, byte by byte", printable, "\xE2\x82", "\"\\xe2\\x82\""},
      {"printable: overlong", printable, "\xC0\xAF", "\"\\xc0\\xaf\""},
      {"printable: surrogate", printable, "\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"printable: truncated before a letter", printable, "\xE2\x82\xE2\x82\xAC",
       "\"\\xe2\\x82\xE2\x82\xAC\""},

      {"control bytes: quote, backslash, CR LF", controlBytes, "a\"b\\c\r\n",
       "\"a\\\"b\\\\c\\x0d\\x0a\""},
      {"control bytes: DEL and ESC", controlBytes, "\x7F\x1B", "\"\\x7f\\x1b\""},
      {"control bytes: other bytes as they are", controlBytes, "'\xC2\x9B\xFF\xC3\xA9",
       "\"'\xC2\x9B\xFF\xC3\xA9\""},

      {"json: quote and backslash", json, "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"json: C0 controls", json, Bytes({'\n', 0x00, 0x1F}), "\"\\u000a\\u0000\\u001f\""},
      {"json: DEL and high bytes as they are", json, "\x7F\xFF\xC3\xA9/", "\"\x7F\xFF\xC3\xA9/\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.form(c.in), c.out) << c.what;
}

// Here the apostrophe is escaped and the double quote is not, the reverse of QuotePrintable. Bytes
// from 0x80 up appear in hex, since one such byte is no complete UTF-8 character.
TEST(QuoteByte, OneByteInSingleQuotes) {
  struct Case {
    unsigned char byte;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {'a', "'a'"},      {'<', "'<'"},      {'"', "'\"'"},     {'\'', "'\\''"},   {'\\', "'\\\\'"},
      {'\n', "'\\n'"},   {'\t', "'\\t'"},   {'\a', "'\\a'"},   {'\v', "'\\v'"},   {0x00, "'\\x00'"},
      {0x1B, "'\\x1b'"}, {0x7F, "'\\x7f'"}, {0x80, "'\\x80'"}, {0xC3, "'\\xc3'"}, {0xFF, "'\\xff'"},
  };
  // Braces turn the byte into an int, so a failure prints its number instead of a raw character.
  for (const Case& c : cases) EXPECT_EQ(QuoteByte(c.byte), c.shown) << int{c.byte};
}

}  // namespace
}  // namespace geotrace
