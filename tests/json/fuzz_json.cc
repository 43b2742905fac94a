// Feeds arbitrary bodies to the answer reader and checks what must hold for
// every input: no crash, a deterministic outcome, a malformed body leaving the
// record empty with one of the two malformed-body message forms, and only
// well-formed UTF-8 in the record after a successful read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/main/json/response.h"
#include "cmd/main/json/scanner.h"
#include "cmd/main/json/strings.h"

namespace {

// Written apart from the reader's own decoder: decodes code points and
// checks their ranges rather than matching byte patterns.
bool IsWellFormedUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else
      return false;
    if (i + extra >= s.size()) return false;  // sequence cut off
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool AllTextWellFormed(const geotrace::Response& r) {
  const geotrace::geoData& d = r.Data;
  for (const std::string* text :
       {&r.ErrorMessage, &d.Continent, &d.Country, &d.Owner, &d.Isp, &d.Zipcode, &d.Timezone,
        &d.AreaCode, &d.AsNumber, &d.Prov, &d.City}) {
    if (!IsWellFormedUtf8(*text)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  geotrace::Response first, second;
  const geotrace::Error first_error = geotrace::ReadResponse(body, first);
  const geotrace::Error second_error = geotrace::ReadResponse(body, second);
  Require(static_cast<bool>(first_error) == static_cast<bool>(second_error) &&
              first_error.message() == second_error.message() && first == second,
          "same body, same outcome");

  const geotrace::Error malformed = geotrace::CheckJson(body);
  if (malformed) {
    Require(first_error.message() == malformed.message(), "malformed body reported as such");
    Require(first == geotrace::Response{}, "malformed body fills nothing");
    const std::string& m = malformed.message();
    Require(m == "unexpected end of JSON input" || m.rfind("invalid character '", 0) == 0,
            "malformed message form");
  } else if (first_error) {
    Require(first_error.message().rfind("cannot read ", 0) == 0, "mismatch message form");
  } else {
    Require(AllTextWellFormed(first), "text fields hold well-formed UTF-8");
  }

  // Without escapes any byte string is valid string contents: the decoder must
  // hand back well-formed UTF-8, and valid UTF-8 unchanged.
  std::string contents(body);
  for (char& c : contents) {
    if (c == '\\') c = '/';
  }
  const std::string decoded = geotrace::DecodeJsonString(contents);
  Require(IsWellFormedUtf8(decoded), "decoded string is well-formed UTF-8");
  if (IsWellFormedUtf8(contents)) Require(decoded == contents, "valid UTF-8 passes unchanged");
  return 0;
}
