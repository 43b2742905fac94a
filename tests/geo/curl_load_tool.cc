// Builds the geolocation client to load the file given instead of libcurl's
// usual name, then looks each address up and prints one line per lookup: the
// text getGeoStr returned. Shows what a lookup says when the library cannot
// be loaded or lacks an entry point.
//
//   curl_load_tool LIBRARY ADDRESS...

#include <cstdio>
#include <string>

#include "cmd/main/geo/lookup.h"
#include "cmd/main/geo/settings.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIBRARY ADDRESS...\n", argv[0]);
    return 2;
  }
  geotrace::GeoSettings settings = geotrace::GeoSettingsFromEnvironment();
  settings.curlLibrary = argv[1];
  geotrace::InitGeoClient(settings);
  for (int i = 2; i < argc; ++i) {
    std::string line = geotrace::getGeoStr(argv[i]) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  geotrace::AwaitGeoClient();
  return 0;
}
