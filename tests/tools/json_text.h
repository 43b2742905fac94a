#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace geotrace {

/// `text` as a JSON string literal, for the tools' one-line JSON reports.
inline std::string jsonString(std::string_view text) { return JsonStringLiteral(text); }

}  // namespace geotrace
