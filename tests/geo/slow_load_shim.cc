// Loaded by the geolocation client in place of libcurl (geo_lookup_tool
// --library). Linked to libcurl, so that dlsym on this library's handle
// finds libcurl's entry points in its dependency. Its constructor runs
// inside the client's dlopen, on the thread that loads libcurl: there it
// waits, at most kLongestWait, for an established TCP connection of this
// process to port 443 and then prints one line on stderr,
//
//   connected while loading: yes|no
//
// so that a test sees whether the service's connection was opened while
// libcurl was loading without measuring any time.

#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr auto kLongestWait = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr int kServicePort = 443;

class Directory {
 public:
  explicit Directory(const char* path) : dir_(opendir(path)) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

int PeerPort(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return -1;
}

// Reads the socket's state only: SO_ERROR would clear a failed connect's
// error before the client's own check of that connect could see it.
bool IsEstablishedToServicePort(int fd) {
  struct stat status = {};
  if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (PeerPort(peer) != kServicePort) return false;
  tcp_info info{};
  socklen_t infoLength = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0 &&
         info.tcpi_state == TCP_ESTABLISHED;
}

bool HasServiceConnection() {
  Directory fds("/proc/self/fd");
  if (fds.get() == nullptr) return false;
  const int own = dirfd(fds.get());
  while (const dirent* entry = readdir(fds.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    if (IsEstablishedToServicePort(static_cast<int>(fd))) return true;
  }
  return false;
}

// A reference keeps libcurl among this library's dependencies when the
// linker drops the ones not used (--as-needed).
[[gnu::used]] CURLcode (*const keepLibcurl)(long) = curl_global_init;

[[gnu::constructor]] void AwaitServiceConnection() {
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  bool connected = HasServiceConnection();
  while (!connected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
    connected = HasServiceConnection();
  }
  std::fprintf(stderr, "connected while loading: %s\n", connected ? "yes" : "no");
}

}  // namespace
