#pragma once

// The certificate file the build names for its service
// (GEOTRACE_GEO_SERVICE_CERT), trusted beside the roots, whichever those
// are, and only by this client: read once while the client is set up, then
// added to the certificate store of each TLS context libcurl makes for a
// new connection, after libcurl has loaded its roots into that store.
// Nothing is written anywhere.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace geotrace {

struct CurlApi;
struct OpenSslStoreApi;

class ServiceCertificate {
 public:
  /// Every certificate of the PEM file `path`, read now; nullptr when `path`
  /// is empty, the file is missing or unreadable or holds no certificate,
  /// or libcurl's TLS library is not OpenSSL 3 (whose contexts the
  /// certificates are added to; any other library gets none).
  static std::unique_ptr<ServiceCertificate> Load(const CurlApi& curl, const std::string& path);

  ServiceCertificate(const ServiceCertificate&) = delete;
  ServiceCertificate& operator=(const ServiceCertificate&) = delete;
  ~ServiceCertificate();

  /// Adds the certificates to the store of `sslContext`, an OpenSSL
  /// SSL_CTX, beside what it holds. OpenSSL's error queue is left as it
  /// was, so that libcurl's own texts stay what they would have been.
  void AddTo(void* sslContext) const;

  std::size_t count() const { return certificates_.size(); }

 private:
  ServiceCertificate(const OpenSslStoreApi& ssl, std::vector<void*> certificates);

  const OpenSslStoreApi& ssl_;
  std::vector<void*> certificates_;  // X509*, owned
};

}  // namespace geotrace
