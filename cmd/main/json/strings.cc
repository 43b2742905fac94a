/*
 * Decodes the inside of a JSON string by copying the stretches between backslashes, with their
 * UTF-8 repaired, and translating each escape. It expects contents that the scanner has accepted,
 * so an escape is not checked for being complete.
 */
#include "cmd/main/json/strings.h"

#include <cstddef>
#include <cstdint>

#include "base/text.h"

namespace geotrace {

namespace {

// Reads "\uXXXX" at `pos` if it is there.
bool ReadUnicodeEscape(std::string_view s, std::size_t pos, std::uint32_t& value) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return false;
  value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    value = value << 4 | static_cast<std::uint32_t>(HexDigitValue(s[i]));
  }
  return true;
}

}  // namespace

std::string DecodeJsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t backslash = s.find('\\', pos);
    // With no backslash left the count is huge, and substr cuts it to the rest of the string.
    AppendRepairedUtf8(out, s.substr(pos, backslash - pos));
    if (backslash == std::string_view::npos) break;
    const char escape = s[backslash + 1];
    pos = backslash + 2;
    switch (escape) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t unit = 0;
        ReadUnicodeEscape(s, backslash, unit);
        pos += 4;
        std::uint32_t low = 0;
        // `pos` now stands after the first four digits, where a second half would begin. If none
        // fits, it stays there and the next round decodes what follows by itself.
        if (unit >= 0xD800 && unit <= 0xDBFF && ReadUnicodeEscape(s, pos, low) && low >= 0xDC00 &&
            low <= 0xDFFF) {
          pos += 6;
          // For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
          out += kReplacementCharacter;
        } else {
          AppendUtf8(out, unit);
        }
        break;
      }
      default:  // '"', '\\', '/'
        out += escape;
        break;
    }
  }
  return out;
}

}  // namespace geotrace
