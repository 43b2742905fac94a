/*
 * Turns error numbers and reverse-lookup names into the text that results carry.
 * hostFromReverseNames completes each name with fullyQualified and checks it with
 * isWellFormedDomainName, and a single bad name discards the whole list.
 */
#include "tracer/internal/names.h"

#include <cstring>

#include "base/text.h"

namespace geotrace {
namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxNameWithDot = 254;

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isWellFormedLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isLabelCharacter(c)) return false;
  }
  return true;
}

std::string fullyQualified(const std::string& name) {
  // "router" stays as it is and "a.example" becomes "a.example.". An empty name has no dot, so it
  // returns before back() is evaluated.
  if (name.find('.') == std::string::npos || name.back() == '.') return name;
  return name + '.';
}

}  // namespace

std::string systemErrorText(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling buffer.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

bool isWellFormedDomainName(std::string_view name) {
  if (name.empty()) return false;
  const bool has_trailing_dot = name.back() == '.';
  const size_t length_with_dot = name.size() + (has_trailing_dot ? 0 : 1);
  if (length_with_dot > kMaxNameWithDot) return false;
  // Just one dot is removed, so "a.." leaves "a." and fails on its empty last label, as "." does.
  if (has_trailing_dot) name.remove_suffix(1);
  while (true) {
    const size_t dot = name.find('.');
    // Without a further dot, substr takes the whole rest, so the last label is checked too.
    if (!isWellFormedLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

std::string hostFromReverseNames(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  for (const std::string& name : names) {
    if (!isWellFormedDomainName(fullyQualified(name))) return {};
  }
  return fullyQualified(names.front());
}

}  // namespace geotrace
