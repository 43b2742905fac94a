#include "cmd/main/json/strings.h"

#include <cstddef>
#include <cstdint>

namespace geotrace {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

void AppendUtf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::uint32_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

// Reads "\uXXXX" at `pos` if it is there.
bool ReadUnicodeEscape(std::string_view s, std::size_t pos, std::uint32_t& value) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return false;
  value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) value = value << 4 | HexValue(s[i]);
  return true;
}

bool IsContinuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return c >= low && c <= high;
}

// Length of the well-formed sequence at `pos`, or of the maximal invalid
// subpart there (negated) when it is not well-formed.
int MeasureSequence(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  int length = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no overlongs
    if (lead == 0xED) second_high = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // no overlongs
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const std::size_t at = pos + static_cast<std::size_t>(i);
    if (at >= s.size()) return -i;
    const auto c = static_cast<unsigned char>(s[at]);
    const bool ok = i == 1 ? IsContinuation(c, second_low, second_high) : IsContinuation(c);
    if (!ok) return -i;
  }
  return length;
}

}  // namespace

std::string DecodeJsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c == '\\') {
      const char escape = s[pos + 1];
      pos += 2;
      switch (escape) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t unit = 0;
          ReadUnicodeEscape(s, pos - 2, unit);
          pos += 4;
          std::uint32_t low = 0;
          if (unit >= 0xD800 && unit <= 0xDBFF && ReadUnicodeEscape(s, pos, low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            pos += 6;
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += kReplacement;
          } else {
            AppendUtf8(out, unit);
          }
          break;
        }
        default: out += escape; break;  // '"', '\\', '/'
      }
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos;
    } else {
      const int length = MeasureSequence(s, pos);
      if (length > 0) {
        out.append(s.substr(pos, static_cast<std::size_t>(length)));
        pos += static_cast<std::size_t>(length);
      } else {
        out += kReplacement;
        pos += static_cast<std::size_t>(-length);
      }
    }
  }
  return out;
}

}  // namespace geotrace
