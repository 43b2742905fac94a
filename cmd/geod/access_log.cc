/*
 * Builds each access-log line in memory, escaping the method and path, and issues it as a single
 * write whose result is ignored, so a failed write does not affect the caller.
 */
#include "cmd/geod/access_log.h"

#include <unistd.h>

namespace geod {

void AppendLogField(std::string& line, std::string_view field, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (field.empty()) {
    line += '-';
    return;
  }
  // The limit counts input bytes, and an escape turns one into four: 512 unprintable bytes become
  // 2048.
  for (char c : field.substr(0, limit)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      line += c;
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    }
  }
  if (field.size() > limit) line += "...";
}

void LogAnswer(const Request& request, int status) {
  std::string line = "geotrace-geod: request ";
  line += VersionName(request.version);
  line += ' ';
  AppendLogField(line, request.method, 32);
  line += ' ';
  AppendLogField(line, request.path, 512);
  line += ' ';
  line += std::to_string(status);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace geod
