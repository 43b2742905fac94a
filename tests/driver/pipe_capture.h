#pragma once

#include <unistd.h>

#include <string>

namespace geotrace::testing {

// A pipe whose write end stands in for stdout; small outputs fit in the
// kernel buffer, so the test reads everything after the writer is done.
class PipeCapture {
 public:
  PipeCapture() {
    int fds[2];
    if (::pipe(fds) == 0) {
      readFd_ = fds[0];
      writeFd_ = fds[1];
    }
  }
  PipeCapture(const PipeCapture&) = delete;
  PipeCapture& operator=(const PipeCapture&) = delete;
  ~PipeCapture() {
    CloseWriteEnd();
    if (readFd_ >= 0) ::close(readFd_);
  }

  int writeFd() const { return writeFd_; }

  // Closes the write end and returns all that was written.
  std::string Drain() {
    CloseWriteEnd();
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(readFd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    return text;
  }

 private:
  void CloseWriteEnd() {
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
  }
  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace geotrace::testing
