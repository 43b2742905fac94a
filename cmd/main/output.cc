#include "cmd/main/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tracer/resolver.h"

namespace geotrace {

void WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // write failures are not reported
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

Error OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free descriptor: `fd`, as those below it are open by now.
    if (open("/dev/null", O_RDWR) < 0) return Error("/dev/null: " + systemErrorText(errno));
  }
  return {};
}

// gcc names AddressSanitizer by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define GEOTRACE_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define GEOTRACE_LEAK_CHECKED 1
#endif
#endif

void EndProcess(int status) {
#ifdef GEOTRACE_LEAK_CHECKED
  std::exit(status);
#else
  _exit(status);
#endif
}

}  // namespace geotrace
