#pragma once

// The TLS library's first use in a process costs some milliseconds of CPU
// that later uses do not: its algorithm tables, the first context, the
// first key share, the first certificate's key. The first handshake pays
// them between its round trips, on the first line's path. Paid ahead, while
// the service's TCP connection is still being opened, they are off it.

#include <dlfcn.h>

namespace geotrace {

struct CurlApi;

/// libssl 3 and libcrypto 3 as libcurl brought them in (RTLD_NOLOAD: never
/// loaded here); a library that is not there is null. The handles stay open for
/// the process, as libcurl's own do.
struct LoadedOpenSsl {
  void* ssl = nullptr;
  void* crypto = nullptr;
  static LoadedOpenSsl Find();
};

/// Sets `entry` to `name` in `library`; false when it has no such symbol.
template <typename F>
bool FindSymbol(void* library, const char* name, F& entry) {
  entry = reinterpret_cast<F>(dlsym(library, name));
  return entry != nullptr;
}

/// True when libcurl's TLS library is OpenSSL 3, whose entry points are then
/// reached in the copy libcurl loaded.
bool UsesOpenSsl3(const CurlApi& curl);

/// Does that first use once, on a context of its own that is then thrown
/// away, when libcurl's TLS library is OpenSSL 3 (already loaded with
/// libcurl); otherwise nothing. `certificateFile`, if not empty, is a PEM
/// file whose first certificate is read and its signature checked with its
/// own key. Sends nothing anywhere.
void WarmUpTls(const CurlApi& curl, const char* certificateFile);

}  // namespace geotrace
