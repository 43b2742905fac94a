/*
 * Runs the command in three steps: copy standard input to standard output while keeping a bounded
 * copy, pass that copy to the fetcher, and write the returned page to the named file. Each step
 * starts only if the one before succeeded, so a failed read, fetch or write leaves the target file
 * as it was. Messages go to `err`, which keeps `out` free for the trace lines. The fetcher is a
 * parameter; FetchPageFromService is the one that posts to the service.
 */
#include "cmd/map/map_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "cmd/main/geo/service_post.h"
#include "cmd/main/geo/settings.h"

namespace geotrace {

namespace {

constexpr std::string_view kUsage =
    "usage: geotrace-map FILE.html\n"
    "  reads geotrace's lines on standard input, passes them through to standard\n"
    "  output, and at the end writes the map of that trace to FILE.html\n";

// Reads errno, so it has to be called straight after the failing call, before another call can
// change it.
Error SystemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write");
    // The kernel may take fewer bytes than offered: if 4096 of 16384 are written, the loop goes on
    // with the remaining 12288.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Say(int err, std::string_view text) {
  (void)WriteAll(err, "geotrace-map: " + std::string(text) + "\n");
}

// realpath resolves only a path that exists, so this is useful after the file is written; when it
// fails, the path is shown as given.
std::string AbsolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

}  // namespace

Result<PassedThrough> PassThrough(int in, int out, std::size_t keep) {
  PassedThrough passed;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // What was read before the failure is returned along with the error.
    if (n < 0) return {std::move(passed), SystemError("reading standard input")};
    if (n == 0) return {std::move(passed), {}};
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    // Out first: the lines are shown as they come, whatever is kept.
    if (Error error = WriteAll(out, chunk); error) {
      return {std::move(passed), Error("writing standard output: " + error.message())};
    }
    // The kept text never exceeds `keep`, so this cannot wrap below zero. With `keep` 65536 and
    // 60000 bytes held, a 16384-byte chunk has room for 5536: those are appended and `truncated`
    // is set. Input of exactly `keep` bytes is not truncated.
    std::size_t room = keep - passed.text.size();
    if (chunk.size() > room) passed.truncated = true;
    passed.text.append(chunk.substr(0, std::min(room, chunk.size())));
  }
}

Error WriteFileWhole(const std::string& path, const std::string& content) {
  std::string partial = path + ".partial";
  // The partial file sits in the target's directory, so the rename stays within one file system.
  // O_TRUNC empties one left by an interrupted run.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError(partial);
  Error error;
  if (Error written = WriteAll(fd, content); written)
    error = Error(partial + ": " + written.message());
  // Synced before the rename, so that after a crash the final name does not stand for content that
  // had not reached the disk.
  if (!error && ::fsync(fd) != 0) error = SystemError("fsync " + partial);
  // Closed even after an earlier error, which is then the one kept.
  if (::close(fd) != 0 && !error) error = SystemError("close " + partial);
  if (!error && ::rename(partial.c_str(), path.c_str()) != 0) error = SystemError(path);
  if (error) ::unlink(partial.c_str());
  return error;
}

int RunGeotraceMap(const std::vector<std::string>& args, int in, int out, int err,
                   const PageFetcher& fetch) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    (void)WriteAll(out, kUsage);
    return 0;
  }
  // A file whose name begins with a dash has to be given as "./-name".
  if (args.size() != 1 || args[0].empty() || args[0].starts_with("-")) {
    (void)WriteAll(err, kUsage);
    return 2;
  }
  const std::string& path = args[0];
  Result<PassedThrough> passed = PassThrough(in, out, kMaxTraceBytes);
  if (passed.error) {
    Say(err, passed.error.message());
    return 1;
  }
  // Checked before the fetch, so a cut-off trace is not sent. The lines have all been passed
  // through by now.
  if (passed.value.truncated) {
    Say(err, "the trace is longer than the " + std::to_string(kMaxTraceBytes) +
                 " bytes the service takes; no map written");
    return 1;
  }
  Result<std::string> page = fetch(passed.value.text);
  if (page.error) {
    Say(err, "no map written: " + page.error.message());
    return 1;
  }
  if (Error error = WriteFileWhole(path, page.value); error) {
    Say(err, "no map written: " + error.message());
    return 1;
  }
  Say(err, "the map is in " + TerminalSafe(AbsolutePath(path)));
  return 0;
}

Result<std::string> FetchPageFromService(const std::string& trace) {
  GeoSettings settings = GeoSettingsFromEnvironment();
  Result<ServiceAnswer> answer =
      PostToService(settings, "/map?standalone=1", trace, "text/plain; charset=utf-8");
  if (answer.error) return {{}, answer.error};
  // PostToService reports a 404 or 500 as an answer, not an error; without this test its body
  // would be saved as the map.
  if (answer.value.status != 200) {
    std::string body = answer.value.body.substr(0, 300);
    return {{},
            Error("the service answered " + std::to_string(answer.value.status) + ": " +
                  TerminalSafe(body))};
  }
  return {std::move(answer.value.body), {}};
}

}  // namespace geotrace
