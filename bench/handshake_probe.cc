// What the first HTTPS connection of a process costs, in CPU and wall time,
// for one way of naming the trusted roots. Loads libcurl at run time as
// geotrace does, makes two requests on one handle (a new connection, then the
// same connection again) and prints one JSON object: the load, libcurl's
// global set-up (OpenSSL and its configuration file included), and each
// request's wall and process CPU time. The first request less the second is
// the connection's set-up: TCP, the TLS handshake and loading the roots.
//
//   bench_handshake_probe URL builtin        libcurl's built-in bundle and directory
//   bench_handshake_probe URL hashed-dir     the built-in directory alone (no bundle)
//   bench_handshake_probe URL ca-file FILE   FILE, as SSL_CERT_FILE gives it
//
// A last argument "warm" first does the TLS library's first use as geotrace
// does beside its wait for the connection (WarmUpTls, timed on its own), so
// that the first request shows what is left on the first line's path.
#include <curl/curl.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cmd/main/geo/curl_library.h"
#include "cmd/main/geo/curl_transfer.h"
#include "cmd/main/geo/tls_warm_up.h"

namespace {

struct Clocks {
  double wallUs;
  double cpuUs;

  static Clocks Now() {
    timespec wall{}, cpu{};
    clock_gettime(CLOCK_MONOTONIC, &wall);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return {wall.tv_sec * 1e6 + wall.tv_nsec / 1e3, cpu.tv_sec * 1e6 + cpu.tv_nsec / 1e3};
  }
};

struct Api {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
};

template <typename F>
bool Bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

int Fail(const std::string& why) {
  std::printf("{\"error\": \"%s\"}\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[2], "ca-file") == 0 && argc < 4)) {
    std::fprintf(stderr, "usage: %s URL builtin|hashed-dir|ca-file [FILE]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string mode = argv[2];
  const bool warm = std::strcmp(argv[argc - 1], "warm") == 0;

  Clocks start = Clocks::Now();
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail("cannot load libcurl");
  Api api{};
  if (!Bind(library, "curl_global_init", api.global_init) ||
      !Bind(library, "curl_easy_init", api.easy_init) ||
      !Bind(library, "curl_easy_setopt", api.easy_setopt) ||
      !Bind(library, "curl_easy_perform", api.easy_perform) ||
      !Bind(library, "curl_easy_getinfo", api.easy_getinfo) ||
      !Bind(library, "curl_easy_strerror", api.easy_strerror) ||
      !Bind(library, "curl_easy_cleanup", api.easy_cleanup)) {
    return Fail("libcurl lacks a function");
  }
  Clocks loaded = Clocks::Now();
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail("curl_global_init failed");
  Clocks initialised = Clocks::Now();

  CURL* handle = api.easy_init();
  if (handle == nullptr) return Fail("curl_easy_init failed");
  char* builtinDir = nullptr;
  api.easy_getinfo(handle, CURLINFO_CAPATH, &builtinDir);
  const std::string directory = builtinDir ? builtinDir : "";
  api.easy_setopt(handle, CURLOPT_URL, url.c_str());
  api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  api.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(handle, CURLOPT_WRITEFUNCTION, Discard);
  std::string sampleRoot;
  if (mode == "hashed-dir") {
    api.easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    api.easy_setopt(handle, CURLOPT_CAPATH, directory.c_str());
    sampleRoot = geotrace::FirstHashedCertificate(directory);
  } else if (mode == "ca-file") {
    api.easy_setopt(handle, CURLOPT_CAINFO, argv[3]);
    sampleRoot = argv[3];
  } else if (mode != "builtin") {
    return Fail("unknown mode " + mode);
  }

  Clocks warmStart = Clocks::Now();
  if (warm) {
    // The same library: dlopen hands back the handle loaded above.
    geotrace::Result<const geotrace::CurlApi*> loadedApi = geotrace::LoadCurl("libcurl.so.4");
    if (loadedApi.error) return Fail("cannot load libcurl for the warm-up");
    geotrace::WarmUpTls(*loadedApi.value, sampleRoot.c_str());
  }
  Clocks warmed = Clocks::Now();

  Clocks requests[3];
  curl_off_t connectUs = 0, tlsDoneUs = 0;
  long status = 0;
  requests[0] = Clocks::Now();
  for (int i = 0; i < 2; ++i) {
    CURLcode code = api.easy_perform(handle);
    requests[i + 1] = Clocks::Now();
    if (code != CURLE_OK) return Fail(std::string("request failed: ") + api.easy_strerror(code));
    if (i == 0) {
      api.easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connectUs);
      api.easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &tlsDoneUs);
      api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    }
  }
  api.easy_cleanup(handle);

  std::printf(
      "{\"mode\": \"%s\", \"builtin_dir\": \"%s\", \"status\": %ld, "
      "\"load_wall_us\": %.1f, \"load_cpu_us\": %.1f, \"init_wall_us\": %.1f, \"init_cpu_us\": "
      "%.1f, "
      "\"first_wall_us\": %.1f, \"first_cpu_us\": %.1f, \"second_wall_us\": %.1f, "
      "\"second_cpu_us\": %.1f, \"tcp_done_us\": %lld, \"tls_done_us\": %lld, "
      "\"warm_wall_us\": %.1f, \"warm_cpu_us\": %.1f}\n",
      mode.c_str(), directory.c_str(), status, loaded.wallUs - start.wallUs,
      loaded.cpuUs - start.cpuUs, initialised.wallUs - loaded.wallUs,
      initialised.cpuUs - loaded.cpuUs, requests[1].wallUs - requests[0].wallUs,
      requests[1].cpuUs - requests[0].cpuUs, requests[2].wallUs - requests[1].wallUs,
      requests[2].cpuUs - requests[1].cpuUs, static_cast<long long>(connectUs),
      static_cast<long long>(tlsDoneUs), warmed.wallUs - warmStart.wallUs,
      warmed.cpuUs - warmStart.cpuUs);
  return 0;
}
