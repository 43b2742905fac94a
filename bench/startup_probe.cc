// The smallest program that prints a line, built twice: alone, and linked
// against libcurl (one call kept so the link is not dropped). The difference
// in start-up cost between the two is what the HTTPS client's shared-library
// tree adds to every run before main.
#include <cstdio>

#ifdef GEOTRACE_PROBE_WITH_CURL
#include <curl/curl.h>
#endif

int main(int argc, char**) {
  std::puts("started");
#ifdef GEOTRACE_PROBE_WITH_CURL
  if (argc > 100) curl_easy_cleanup(curl_easy_init());
#else
  (void)argc;
#endif
  return 0;
}
