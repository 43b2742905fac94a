#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace geod {

/// A server TLS context shared by every event loop; each connection's SSL
/// object holds a reference of its own, so a context replaced on reload
/// stays alive until its last connection ends.
using TlsContext = std::shared_ptr<SSL_CTX>;

/// TLS 1.2 and 1.3 only, forward-secret AEAD suites, ALPN h2 and http/1.1.
/// The error names the file and the problem.
geotrace::Result<TlsContext> LoadTlsContext(const std::string& certFile,
                                            const std::string& keyFile);

}  // namespace geod
