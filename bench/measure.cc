// Runs one command and reports, as one JSON object on standard output, what
// the benchmark needs of it: exit status, wall time, time to the first bytes
// on its standard output, each output line with its arrival time, and the
// child's CPU time and peak resident memory from wait4.
//
//   bench_measure TIMEOUT_MS COMMAND [ARGS...]
//
// A small process of its own, because Linux carries the peak RSS of the
// process that execs into the exec'd one: measured from a fat parent (an
// interpreter), every child would report at least the parent's peak.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/tools/json_text.h"

extern char** environ;

namespace {

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

using Fd = geotrace::UniqueFd;
using geotrace::jsonString;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TIMEOUT_MS COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  const int64_t timeout_ns = std::strtoll(argv[1], nullptr, 10) * 1000000;
  int out_pipe[2];
  if (pipe(out_pipe) != 0) {
    std::perror("pipe");
    return 1;
  }
  Fd read_end(out_pipe[0]);
  Fd write_end(out_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addclose(&actions, read_end.get());
  posix_spawn_file_actions_addclose(&actions, write_end.get());

  const int64_t start = nowNs();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) {
    std::printf("{\"error\": %s}\n",
                jsonString(std::string("spawn: ") + std::strerror(spawned)).c_str());
    return 0;
  }

  int64_t first_byte_ns = -1;
  bool timed_out = false;
  std::string pending;
  std::vector<std::pair<int64_t, std::string>> lines;
  char buffer[65536];
  while (true) {
    const int64_t left_ms = (start + timeout_ns - nowNs()) / 1000000;
    if (left_ms <= 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    const int64_t at = nowNs() - start;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (first_byte_ns < 0) first_byte_ns = at;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        lines.emplace_back(at, std::move(pending));
        pending.clear();
      } else {
        pending += buffer[i];
      }
    }
  }
  if (!pending.empty()) lines.emplace_back(nowNs() - start, pending);
  read_end.reset();

  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const int64_t wall_ns = nowNs() - start;
  const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);

  std::printf("{\"status\": %d, \"wall_ns\": %lld, \"first_byte_ns\": ", exit_code,
              static_cast<long long>(wall_ns));
  if (first_byte_ns < 0) {
    std::printf("null");
  } else {
    std::printf("%lld", static_cast<long long>(first_byte_ns));
  }
  std::printf(
      ", \"utime_s\": %.6f, \"stime_s\": %.6f, \"maxrss_kb\": %ld, \"timed_out\": %s, \"lines\": [",
      static_cast<double>(usage.ru_utime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
      static_cast<double>(usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_stime.tv_usec) / 1e6,
      usage.ru_maxrss, timed_out ? "true" : "false");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::printf("%s[%lld, %s]", i ? ", " : "", static_cast<long long>(lines[i].first),
                jsonString(lines[i].second).c_str());
  }
  std::printf("]}\n");
  return 0;
}
