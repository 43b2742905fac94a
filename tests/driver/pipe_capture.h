#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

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
    while ((got = ::read(readFd_, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(got));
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

// A socket pair that keeps write boundaries: every write(2) on the write end
// arrives as one message, so a test sees how the output was cut into writes.
class WriteRecorder {
 public:
  WriteRecorder() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0) {
      readFd_ = fds[0];
      writeFd_ = fds[1];
    }
  }
  WriteRecorder(const WriteRecorder&) = delete;
  WriteRecorder& operator=(const WriteRecorder&) = delete;
  ~WriteRecorder() {
    CloseWriteEnd();
    if (readFd_ >= 0) ::close(readFd_);
  }

  int writeFd() const { return writeFd_; }

  // Closes the write end and returns the writes in order.
  std::vector<std::string> Writes() {
    CloseWriteEnd();
    std::vector<std::string> writes;
    char buffer[65536];
    ssize_t got;
    while ((got = ::recv(readFd_, buffer, sizeof buffer, 0)) > 0)
      writes.emplace_back(buffer, static_cast<size_t>(got));
    return writes;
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
