#pragma once

// Text as the program meets it: bytes that should be UTF-8 but need not be,
// ASCII case where protocols ignore it, and the quoted forms in which texts
// appear inside messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace geotrace {

/// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

/// One step of UTF-8 decoding.
struct Utf8Sequence {
  char32_t codePoint = 0;  ///< meaningful only when `valid`
  /// Bytes taken: the whole sequence when valid, otherwise its maximal invalid
  /// subpart (a start that breaks off, without the byte that broke it), so
  /// never less than 1.
  std::size_t length = 0;
  bool valid = false;
};

/// Decodes the sequence at the start of `bytes`, which must not be empty.
/// Overlong forms, encoded surrogates, values above U+10FFFF, truncated
/// sequences and bytes that begin none (80..C1, F5..FF) are invalid.
Utf8Sequence DecodeUtf8(std::string_view bytes);

/// Appends `codePoint` (at most U+10FFFF, no surrogate) in UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);

/// Appends `bytes` with each maximal invalid subpart replaced by one U+FFFD.
void AppendRepairedUtf8(std::string& out, std::string_view bytes);
std::string RepairUtf8(std::string_view bytes);

/// `text` fit to be shown on a terminal: every control character (C0, DEL,
/// C1) and every invalid sequence becomes U+FFFD, so that neither 7-bit nor
/// 8-bit escape sequences reach it.
std::string TerminalSafe(std::string_view text);

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

/// 0..15 for a hexadecimal digit of either case, -1 for anything else.
int HexDigitValue(char c);

/// Double-quoted, every character that does not print escaped (\n, \x1b,
/// \u00a0, \U000f0000) and every byte that is not UTF-8 as \xNN; quotes and
/// backslashes get a backslash. The form of flag complaints.
std::string QuotePrintable(std::string_view text);

/// One byte in single quotes: 'a', '\'', '\\', '\n', '\x00', '\xff'. Bytes
/// above 0x7F are no character of their own and are shown in hex.
std::string QuoteByte(unsigned char byte);

/// Double-quoted, C0 controls and DEL as \xNN, quotes and backslashes with a
/// backslash, every other byte as it is.
std::string QuoteControlBytes(std::string_view text);

/// A JSON string literal: C0 controls as \u00NN, quotes and backslashes with
/// a backslash, every other byte as it is.
std::string JsonStringLiteral(std::string_view text);

}  // namespace geotrace
