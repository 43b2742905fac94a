#pragma once

// The transfer over libcurl: one easy handle kept for the process (so its
// connections are reused), driven by a loop of our own that enforces the
// bounds of one request: connection set-up, TLS handshake, stall, and the
// lookup's deadline.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "cmd/main/geo/connect_ahead.h"
#include "cmd/main/geo/curl_handles.h"
#include "cmd/main/geo/curl_library.h"
#include "cmd/main/geo/service_certificate.h"
#include "cmd/main/geo/settings.h"
#include "cmd/main/geo/transfer.h"

namespace geotrace {

struct TransferProgress;  // what one request has shown so far

/// The first file in `directory` named as `openssl rehash` names a
/// certificate, or empty.
std::string FirstHashedCertificate(const std::string& directory);

class CurlTransfer final : public Transfer {
 public:
  /// Sets every option that holds for all requests from `settings`, and
  /// reads the service's certificate file that it names.
  /// libcurl's global set-up must have been done. `curl` outlives the
  /// transfer. The first request uses the connection `ahead` opened, when
  /// it is to the address that libcurl connects to.
  CurlTransfer(const CurlApi& curl, const GeoSettings& settings,
               std::shared_ptr<ConnectAhead> ahead = nullptr);
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  /// Why the transfer cannot run, or empty.
  const std::string& setUpError() const { return setUpError_; }

  /// A file whose first certificate is one of the trusted roots, or empty.
  const std::string& sampleRoot() const { return sampleRoot_; }

  /// The build's service certificate as trusted beside the roots, or
  /// nullptr when none is.
  const ServiceCertificate* serviceCertificate() const { return serviceCertificate_.get(); }

  TransferResult Run(const TransferRequest& request, AnswerSink& sink) override;

 private:
  void SetFixedOptions();
  void TrustSystemRoots();
  TransferResult Drive(TransferProgress& progress, const TransferRequest& request);

  const CurlApi& curl_;
  GeoLimits limits_;
  std::string caFile_;
  std::string caDir_;
  std::string systemRootsDir_;  // libcurl's directory of hashed roots, when used alone
  std::string sampleRoot_;
  std::unique_ptr<ServiceCertificate> serviceCertificate_;
  ProxySettings proxy_;
  std::shared_ptr<ConnectAhead> ahead_;  // until the first request
  std::string userAgent_;
  CurlEasy handle_;
  // Holds the connection cache between transfers: the easy handle is added
  // to it for each one.
  CurlMulti multi_;
  CurlSlist headers_;
  std::string setUpError_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace geotrace
