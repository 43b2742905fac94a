/*
 * Makes OpenSSL 3 do its first-use work ahead of a real handshake, through function pointers
 * looked up in the copy that libcurl already holds. WarmUpTls goes on only if libcurl reports
 * OpenSSL 3 and Load finds both libraries and the full set of symbols. It then starts a handshake
 * over memory buffers and, given a certificate file, checks one signature. A step that fails ends
 * or skips the rest quietly; the caller is told nothing.
 */
#include "cmd/main/geo/tls_warm_up.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <string_view>

#include "cmd/main/geo/curl_library.h"

namespace geotrace {

namespace {

// OpenSSL's entry points, taken from the copy libcurl has loaded: no TLS
// library of our own is loaded or linked.
struct OpenSsl {
  const void* (*clientMethod)();
  void* (*contextNew)(const void*);
  void (*contextFree)(void*);
  void* (*sessionNew)(void*);
  void (*sessionFree)(void*);
  void (*setBio)(void*, void*, void*);
  int (*connect)(void*);
  const void* (*memoryBio)();
  void* (*bioNew)(const void*);
  void* (*bioFile)(const char*, const char*);
  int (*bioFree)(void*);
  void* (*readPem)(void*, void*, void*, void*);
  void* (*publicKey)(const void*);
  int (*verify)(void*, void*);
  void (*certificateFree)(void*);

  // One missing symbol fails the whole load, and && stops right there, leaving the later pointers
  // null. No member may be called unless this returned true.
  bool Load() {
    auto [ssl, crypto] = LoadedOpenSsl::Find();
    return ssl != nullptr && crypto != nullptr &&
           FindSymbol(ssl, "TLS_client_method", clientMethod) &&
           FindSymbol(ssl, "SSL_CTX_new", contextNew) &&
           FindSymbol(ssl, "SSL_CTX_free", contextFree) && FindSymbol(ssl, "SSL_new", sessionNew) &&
           FindSymbol(ssl, "SSL_free", sessionFree) && FindSymbol(ssl, "SSL_set_bio", setBio) &&
           FindSymbol(ssl, "SSL_connect", connect) && FindSymbol(crypto, "BIO_s_mem", memoryBio) &&
           FindSymbol(crypto, "BIO_new", bioNew) && FindSymbol(crypto, "BIO_new_file", bioFile) &&
           FindSymbol(crypto, "BIO_free", bioFree) &&
           FindSymbol(crypto, "PEM_read_bio_X509", readPem) &&
           FindSymbol(crypto, "X509_get0_pubkey", publicKey) &&
           FindSymbol(crypto, "X509_verify", verify) &&
           FindSymbol(crypto, "X509_free", certificateFree);
  }
};

}  // namespace

LoadedOpenSsl LoadedOpenSsl::Find() {
  return {dlopen("libssl.so.3", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD),
          dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD)};
}

bool UsesOpenSsl3(const CurlApi& curl) {
  const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
  // The ten characters compared take in the dot after the major version: "OpenSSL/3.0.13" passes,
  // "OpenSSL/1.1.1" does not. A shorter string just compares unequal.
  return info != nullptr && info->ssl_version != nullptr &&
         std::string_view(info->ssl_version).substr(0, 10) == "OpenSSL/3.";
}

void WarmUpTls(const CurlApi& curl, const char* certificateFile) {
  if (!UsesOpenSsl3(curl)) return;
  OpenSsl ssl{};
  if (!ssl.Load()) return;
  void* context = ssl.contextNew(ssl.clientMethod());
  if (context == nullptr) return;
  if (void* session = ssl.sessionNew(context)) {
    void* in = ssl.bioNew(ssl.memoryBio());
    void* out = ssl.bioNew(ssl.memoryBio());
    if (in != nullptr && out != nullptr) {
      ssl.setBio(session, in, out);  // the session owns both from here
      // Writes a ClientHello into memory and stops: nothing answers.
      ssl.connect(session);
    } else {
      // The session never took these over, so freeing it would not free them. Either one may be
      // the allocation that failed.
      if (in != nullptr) ssl.bioFree(in);
      if (out != nullptr) ssl.bioFree(out);
    }
    ssl.sessionFree(session);
  }
  ssl.contextFree(context);
  if (certificateFile != nullptr && certificateFile[0] != '\0') {
    if (void* file = ssl.bioFile(certificateFile, "r")) {
      if (void* certificate = ssl.readPem(file, nullptr, nullptr, nullptr)) {
        // A root signs itself: checking that signature sets up the key's
        // and the digest's algorithms as a chain check would.
        if (void* key = ssl.publicKey(certificate)) ssl.verify(certificate, key);
        // The key is borrowed from the certificate (a get0 call), so it has no free of its own and
        // is gone after this line.
        ssl.certificateFree(certificate);
      }
      ssl.bioFree(file);
    }
  }
}

}  // namespace geotrace
