/*
 * Writes the four address bytes in decimal, in array order, with dots between them.
 */
#include "tracer/hop.h"

namespace geotrace {

std::string DottedQuad(const IPv4& address) {
  std::string text;
  text.reserve(15);
  for (size_t i = 0; i < address.size(); ++i) {
    if (i != 0) text += '.';
    text += std::to_string(address[i]);
  }
  return text;
}

}  // namespace geotrace
