#include "cmd/geod/tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace geod {
namespace {

// Mozilla's "intermediate" TLS 1.2 suites; TLS 1.3 keeps OpenSSL's defaults.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// ALPN: h2 where the client offers it, else http/1.1; a client that
// offers neither goes on without ALPN and is served HTTP/1.1.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void*) {
  static constexpr unsigned char kServed[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kServed, sizeof kServed - 1, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The reason of OpenSSL's most recent error, its queue emptied.
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown TLS error";
}

// OpenSSL's own text for a missing file is a bare code; the system's is clearer.
geotrace::Error unreadable(const std::string& what, const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return geotrace::Error(what + " " + file + ": " + std::strerror(errno));
  std::fclose(f);
  return {};
}

}  // namespace

geotrace::Result<TlsContext> LoadTlsContext(const std::string& certFile,
                                            const std::string& keyFile) {
  auto fail = [](std::string message) {
    return geotrace::Result<TlsContext>{nullptr, geotrace::Error(std::move(message))};
  };
  if (auto error = unreadable("--tls-cert", certFile)) return fail(error.message());
  if (auto error = unreadable("--tls-key", keyFile)) return fail(error.message());
  ERR_clear_error();
  TlsContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return fail("cannot create a TLS context: " + opensslReason());
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return fail("cannot set the TLS 1.2 cipher suites: " + opensslReason());
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return fail("--tls-cert " + certFile + ": " + opensslReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return fail("--tls-key " + keyFile + " does not belong to the certificate in " + certFile);
    }
    return fail("--tls-key " + keyFile + ": " + opensslReason());
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);
  // Writes of part of a buffer, retried from a buffer that may have moved.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes all that has come, not a record's header and then its
  // body; the loop then looks for bytes held here (server.cc).
  SSL_CTX_set_read_ahead(ctx, 1);
  return {context, {}};
}

}  // namespace geod
