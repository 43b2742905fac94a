#include "cmd/main/geo/service_certificate.h"

#include <utility>

#include "cmd/main/geo/tls_warm_up.h"

namespace geotrace {

// OpenSSL's entry points for a certificate store, taken from the copy
// libcurl has loaded: no TLS library of our own is loaded or linked.
struct OpenSslStoreApi {
  void* (*contextStore)(const void*);
  void* (*fileBio)(const char*, const char*);
  int (*freeBio)(void*);
  void* (*readPem)(void*, void*, void*, void*);
  void (*freeCertificate)(void*);
  int (*addToStore)(void*, void*);
  int (*setErrorMark)();
  int (*popToErrorMark)();

  bool Load() {
    auto [ssl, crypto] = LoadedOpenSsl::Find();
    return ssl != nullptr && crypto != nullptr &&
           FindSymbol(ssl, "SSL_CTX_get_cert_store", contextStore) &&
           FindSymbol(crypto, "BIO_new_file", fileBio) && FindSymbol(crypto, "BIO_free", freeBio) &&
           FindSymbol(crypto, "PEM_read_bio_X509", readPem) &&
           FindSymbol(crypto, "X509_free", freeCertificate) &&
           FindSymbol(crypto, "X509_STORE_add_cert", addToStore) &&
           FindSymbol(crypto, "ERR_set_mark", setErrorMark) &&
           FindSymbol(crypto, "ERR_pop_to_mark", popToErrorMark);
  }
};

namespace {

// Loaded once for the process; nullptr when OpenSSL 3 is not there.
const OpenSslStoreApi* StoreApi() {
  static const OpenSslStoreApi* const api = [] {
    static OpenSslStoreApi loaded{};
    return loaded.Load() ? &loaded : nullptr;
  }();
  return api;
}

}  // namespace

std::unique_ptr<ServiceCertificate> ServiceCertificate::Load(const CurlApi& curl,
                                                             const std::string& path) {
  if (path.empty() || !UsesOpenSsl3(curl)) return nullptr;
  const OpenSslStoreApi* ssl = StoreApi();
  if (ssl == nullptr) return nullptr;
  std::vector<void*> certificates;
  // A missing file, a directory or the end of the PEM text each leave an
  // error in the queue that nothing else must see.
  ssl->setErrorMark();
  if (void* file = ssl->fileBio(path.c_str(), "r")) {
    while (void* certificate = ssl->readPem(file, nullptr, nullptr, nullptr)) {
      certificates.push_back(certificate);
    }
    ssl->freeBio(file);
  }
  ssl->popToErrorMark();
  if (certificates.empty()) return nullptr;
  return std::unique_ptr<ServiceCertificate>(new ServiceCertificate(*ssl, std::move(certificates)));
}

ServiceCertificate::ServiceCertificate(const OpenSslStoreApi& ssl, std::vector<void*> certificates)
    : ssl_(ssl), certificates_(std::move(certificates)) {}

ServiceCertificate::~ServiceCertificate() {
  for (void* certificate : certificates_) ssl_.freeCertificate(certificate);
}

void ServiceCertificate::AddTo(void* sslContext) const {
  void* store = ssl_.contextStore(sslContext);
  if (store == nullptr) return;
  ssl_.setErrorMark();
  // The store takes a reference of its own; one it already holds is kept
  // as it is (libcurl may hand over a store it keeps between connections).
  for (void* certificate : certificates_) ssl_.addToStore(store, certificate);
  ssl_.popToErrorMark();
}

}  // namespace geotrace
