#pragma once

// geotrace-map: passes geotrace's lines through as they arrive and, at the
// end, has the geolocation service draw them as one self-contained HTML file.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace geotrace {

/// The most of a trace the service takes (its POST body limit, 64 KiB: 31
/// hops of the longest lines fit).
inline constexpr std::size_t kMaxTraceBytes = 64 * 1024;

/// Copies everything readable from `in` to `out` as it arrives, until the
/// end of `in`, and returns what it read, or the reason the copy stopped. A
/// trace longer than `keep` bytes is still copied whole; only the first
/// `keep` bytes are kept, and `truncated` says so.
struct PassedThrough {
  std::string text;
  bool truncated = false;
};
Result<PassedThrough> PassThrough(int in, int out, std::size_t keep);

/// Writes `content` to `path` whole or not at all: into a new file beside
/// it, then renamed over it. The error names the path and the system's
/// words.
Error WriteFileWhole(const std::string& path, const std::string& content);

/// What the command asks of the service: the page for a trace, or why not.
using PageFetcher = std::function<Result<std::string>(const std::string& trace)>;

/// The command: `args` are its arguments (argv[1..]); stdin, stdout and
/// stderr are `in`, `out`, `err`. Returns the exit status: 0 with the file
/// written, 1 on any failure, 2 for a wrong command line.
int RunGeotraceMap(const std::vector<std::string>& args, int in, int out, int err,
                   const PageFetcher& fetch);

/// The page from the service that the build names (as geotrace asks it).
Result<std::string> FetchPageFromService(const std::string& trace);

}  // namespace geotrace
