#pragma once

#include <string>
#include <string_view>

namespace geotrace {

/// Resolves the contents of a JSON string (the bytes between its quotes, whose
/// escapes are already known to be well-formed) into well-formed UTF-8.
/// Surrogate-pair escapes become one character; a lone surrogate escape becomes
/// U+FFFD. Invalid UTF-8 is replaced with one U+FFFD per maximal invalid
/// subpart: a sequence that starts well and breaks off is one U+FFFD, and the
/// byte that broke it is looked at afresh. Bytes that can begin no sequence
/// (80..C1, F5..FF) are one U+FFFD each.
std::string DecodeJsonString(std::string_view contents);

}  // namespace geotrace
