#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace geotrace {

/// Deepest nesting of objects and arrays a body may have; the top-level value
/// is level 1.
inline constexpr std::size_t kMaxJsonDepth = 10000;

/// Settles whether `body` is exactly one JSON value with optional white space
/// around it. Returns no error for a well-formed body, otherwise
/// "unexpected end of JSON input" or "invalid character 'X' CONTEXT" for the
/// first offending byte. Iterative: nesting costs heap, never stack.
geotrace::Error CheckJson(std::string_view body);

}  // namespace geotrace
