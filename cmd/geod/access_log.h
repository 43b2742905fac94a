#pragma once

// The access log: one line per answer on standard error.
#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/geod/transport.h"

namespace geod {

/// Appends one log field: printable ASCII but the backslash as it is, every
/// other byte as \xNN, so that no path a client sends can split the line,
/// fake a field or reach a terminal as a control sequence. Beyond `limit`
/// bytes the field is cut and ends in "...", so that a line stays within
/// PIPE_BUF and is written atomically even to a pipe. An empty field is "-".
void AppendLogField(std::string& line, std::string_view field, std::size_t limit);

/// "geotrace-geod: request HTTP/2 GET /ip/192.0.2.1 200", written with one
/// write(2) so that the lines of several loops never interleave.
void LogAnswer(const Request& request, int status);

}  // namespace geod
