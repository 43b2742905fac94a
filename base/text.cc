/*
 * Turns untrusted or mixed bytes into text that can be shown, stored or put inside messages.
 * DecodeUtf8 is the base: the repairing, terminal and rune-quoting paths call it at the current
 * position and move on by the length it reports, which is at least 1, so their loops end on bad
 * input too. The quoting functions differ only in the QuoteForm they hand to Quote, which settles
 * ASCII bytes itself and passes bytes from 0x80 up to AppendNonAscii.
 */
#include "base/text.h"

#include <cstdint>

namespace geotrace {
namespace {

// Works on decoded code points, not bytes: C2 9B arrives as U+009B and is caught here, while a
// bare 9B byte is already invalid in DecodeUtf8.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters shown as they are inside quotes: graphic characters and the
// ASCII space, but not other spaces, format or private-use characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  switch (r) {
    case 0xAD:
    case 0x61C:
    case 0x180E:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  // The gap U+2010 to U+2027 stays printable: it holds dashes, curly quotes and the ellipsis.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r >= 0xF0000) return false;
  // The mask drops the plane and the lowest bit, so U+1FFFE and U+1FFFF both reduce to 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xxFFFE, U+xxFFFF
  return true;
}

// Writes exactly `digits` digits, highest first, keeping leading zeros: 0xA0 with 4 digits uses
// shifts 12, 8, 4, 0 and gives 00a0. Higher bits of `value` would be dropped, so callers choose a
// width that holds it.
void AppendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// The one-letter escapes shared by every backslash form that has them.
const char* NamedEscape(unsigned char c) {
  // Quotes and the backslash are absent because Quote handles them before it asks here.
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

enum class Controls : std::uint8_t {
  kHex,          // \xNN
  kNamedOrHex,   // \n and its kin where one exists, else \xNN
  kJsonUnicode,  // \u00NN
};

enum class NonAscii : std::uint8_t {
  kRaw,             // every byte as it is
  kHexBytes,        // every byte as \xNN
  kPrintableRunes,  // UTF-8 decoded: printable as it is, others \uNNNN or \UNNNNNNNN
};

struct QuoteForm {
  char delimiter;  // around the text, and escaped inside it like the backslash
  Controls controls;
  // False only for JSON, whose grammar requires escapes below 0x20 but lets DEL stand.
  bool deleteIsControl;
  NonAscii nonAscii;
};

// Appends what starts `text` (a byte above 0x7F) in `form`; returns the bytes taken.
std::size_t AppendNonAscii(std::string& out, std::string_view text, const QuoteForm& form) {
  const auto byte = static_cast<unsigned char>(text[0]);
  if (form.nonAscii == NonAscii::kRaw) {
    out += text[0];
    return 1;
  }
  // For kHexBytes the default sequence, with `valid` false, leads straight to the \xNN branch
  // without decoding.
  const Utf8Sequence sequence =
      form.nonAscii == NonAscii::kPrintableRunes ? DecodeUtf8(text) : Utf8Sequence{};
  // Takes one byte even if the invalid part is longer, so that none is lost: in E2 82 41 the E2
  // becomes \xe2, the next round turns 82 into \x82, and the 41 stays A.
  if (!sequence.valid) {
    AppendHex(out, "\\x", byte, 2);
    return 1;
  }
  if (IsPrintable(sequence.codePoint)) {
    out.append(text.substr(0, sequence.length));
  } else if (sequence.codePoint < 0x10000) {
    AppendHex(out, "\\u", sequence.codePoint, 4);
  } else {
    AppendHex(out, "\\U", sequence.codePoint, 8);
  }
  return sequence.length;
}

std::string Quote(std::string_view text, const QuoteForm& form) {
  std::string out(1, form.delimiter);
  // No increment here: the non-ASCII branch advances by the bytes taken, the ASCII branch by one.
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      i += AppendNonAscii(out, text.substr(i), form);
      continue;
    }
    ++i;
    // Must come before the printable test, which would let both characters through bare. Only the
    // form's own delimiter is escaped, so QuoteByte shows a double quote without a backslash.
    if (byte == static_cast<unsigned char>(form.delimiter) || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && (byte != 0x7F || !form.deleteIsControl)) {
      out += static_cast<char>(byte);
    } else if (const char* named = NamedEscape(byte);
               named != nullptr && form.controls == Controls::kNamedOrHex) {
      out += named;
    } else if (form.controls == Controls::kJsonUnicode) {
      AppendHex(out, "\\u", byte, 4);
    } else {
      AppendHex(out, "\\x", byte, 2);
    }
  }
  out += form.delimiter;
  return out;
}

}  // namespace

// The lead byte fixes the length and the top bits; each continuation byte then adds six. E2 82 AC
// starts as 0x2, grows to 0x82 and ends as U+20AC.
Utf8Sequence DecodeUtf8(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t codePoint = 0;
  // The second byte's range is where overlongs, surrogates and values above
  // U+10FFFF are ruled out; later bytes are any continuation byte.
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F;
    // E0 followed by 80..9F would encode a value below U+0800, which fits in two bytes.
    if (lead == 0xE0) secondLow = 0xA0;
    // ED A0 would begin U+D800, the first surrogate.
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07;
    // F0 followed by 80..8F would stay below U+10000, which fits in three bytes.
    if (lead == 0xF0) secondLow = 0x90;
    // F4 90 would begin U+110000, just past the last code point.
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Input ended early: the `i` bytes accepted so far form one invalid part, so a trailing E2 82
    // yields a single replacement character.
    if (i >= bytes.size()) return {0, i, false};
    const auto c = static_cast<unsigned char>(bytes[i]);
    const bool continues = i == 1 ? c >= secondLow && c <= secondHigh : c >= 0x80 && c <= 0xBF;
    // The offending byte is not counted, so it can start the next sequence: E2 41 reports length 1
    // and the A survives.
    if (!continues) return {0, i, false};
    codePoint = codePoint << 6 | (c & 0x3F);
  }
  return {codePoint, length, true};
}

// The range is not checked here. The lead byte holds the bits left above the six-bit groups:
// U+00E9 gives 3 and 0x29, hence C3 A9.
void AppendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

void AppendRepairedUtf8(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const Utf8Sequence sequence = DecodeUtf8(bytes);
    if (sequence.valid) {
      out.append(bytes.substr(0, sequence.length));
    } else {
      out += kReplacementCharacter;
    }
    bytes.remove_prefix(sequence.length);
  }
}

std::string RepairUtf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: one invalid byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  AppendRepairedUtf8(out, bytes);
  return out;
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence sequence = DecodeUtf8(text);
    // Newline and tab count as controls too, so the result stays on one line.
    if (sequence.valid && !IsControl(sequence.codePoint)) {
      out.append(text.substr(0, sequence.length));
    } else {
      out += kReplacementCharacter;
    }
    text.remove_prefix(sequence.length);
  }
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The size test is needed because the prefix test alone accepts a longer `a`.
  return a.size() == b.size() && StartsWithIgnoringAsciiCase(a, b);
}

// An empty prefix matches every text; bytes outside A..Z are compared exactly.
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = AsciiLower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

std::string QuotePrintable(std::string_view text) {
  return Quote(text, {'"', Controls::kNamedOrHex, true, NonAscii::kPrintableRunes});
}

std::string QuoteByte(unsigned char byte) {
  const char c = static_cast<char>(byte);
  // The view points at the local `c`, which is fine because Quote builds its own string before
  // returning.
  return Quote(std::string_view(&c, 1), {'\'', Controls::kNamedOrHex, true, NonAscii::kHexBytes});
}

std::string QuoteControlBytes(std::string_view text) {
  return Quote(text, {'"', Controls::kHex, true, NonAscii::kRaw});
}

std::string JsonStringLiteral(std::string_view text) {
  // Bytes from 0x80 up pass unchecked, so the literal is valid UTF-8 only if `text` is.
  return Quote(text, {'"', Controls::kJsonUnicode, false, NonAscii::kRaw});
}

}  // namespace geotrace
