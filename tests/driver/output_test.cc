#include "cmd/main/output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace geotrace {
namespace {

// In a child process: closes `closed`, opens the missing standard
// descriptors, then checks that each of 0, 1 and 2 is open, that the ones
// that were closed are /dev/null, and that a new socket lands above them.
// The exit status holds the first check that failed.
int ChildStatus(const std::vector<int>& closed) {
  const pid_t child = fork();
  if (child == 0) {
    struct stat null_device = {};
    if (stat("/dev/null", &null_device) != 0) _exit(10);
    for (int fd : closed) close(fd);
    if (OpenClosedStandardDescriptors()) _exit(11);
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat opened = {};
      if (fstat(fd, &opened) != 0) _exit(20 + fd);
      bool was_closed = false;
      for (int c : closed) was_closed = was_closed || c == fd;
      if (was_closed && opened.st_rdev != null_device.st_rdev) _exit(30 + fd);
    }
    const int socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    _exit(socket_fd > 2 ? 0 : 40);
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenClosedStandardDescriptors, FillsEveryClosedOneWithDevNull) {
  const std::vector<std::vector<int>> cases = {{},     {0},    {1},    {2},
                                               {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    EXPECT_EQ(ChildStatus(closed), 0) << ::testing::PrintToString(closed);
  }
}

TEST(OpenClosedStandardDescriptors, LeavesOpenOnesAsTheyAre) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Standard output is the pipe; it must stay so.
    if (dup2(pipe_fds[1], 1) != 1) _exit(10);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (OpenClosedStandardDescriptors()) _exit(11);
    WriteWhole(1, "still the pipe");
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string got;
  char buffer[64];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    got.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "still the pipe");
}

}  // namespace
}  // namespace geotrace
