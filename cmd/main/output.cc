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

void EndProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
  std::exit(status);
#else
  _exit(status);
#endif
}

}  // namespace geotrace
