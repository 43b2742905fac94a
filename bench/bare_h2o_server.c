/* The transport's bound for bench/geod_bench.py: libh2o on one event loop,
 * TLS 1.2/1.3 with h2 and http/1.1 by ALPN, h2o's gzip filter for clients
 * that ask (the benchmark's do not), and a handler that answers every GET and
 * HEAD with one constant JSON body. No routing, no lookup: whatever the service does beyond
 * this is its own cost.
 *
 *   bench_bare_h2o_server --listen 127.0.0.1:PORT --tls-cert FILE --tls-key FILE --body-file FILE
 */
#define H2O_USE_LIBUV 0
#include <arpa/inet.h>
#include <errno.h>
#include <h2o.h>
#include <h2o/http2.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* These live as long as the process: accept_context points at the context and the host list, and
   every accepted connection is handed its address. */
static h2o_globalconf_t config;
static h2o_context_t context;
static h2o_accept_ctx_t accept_context;
/* Filled once by read_file before the loop starts and only read afterwards, so on_request needs no
   lock. */
static char *body;
static size_t body_length;

/* Returning -1 declines the request and leaves the answer to h2o; 0 means this handler has taken
   it. */
static int on_request(h2o_handler_t *self, h2o_req_t *req) {
  (void)self;
  if (!h2o_memis(req->method.base, req->method.len, H2O_STRLIT("GET")) &&
      !h2o_memis(req->method.base, req->method.len, H2O_STRLIT("HEAD")))
    return -1;
  req->res.status = 200;
  req->res.reason = "OK";
  /* Without it HTTP/1.1 answers go out chunked, as the service's do not. */
  req->res.content_length = body_length;
  h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_CONTENT_TYPE, NULL,
                 H2O_STRLIT("application/json"));
  h2o_send_inline(req, body, body_length);
  return 0;
}

static void on_accept(h2o_socket_t *listener, const char *err) {
  /* A failed event is dropped and the listener stays registered for the next one. */
  if (err != NULL) return;
  h2o_socket_t *sock = h2o_evloop_socket_accept(listener);
  /* NULL means there was no connection to take. Otherwise h2o owns the socket from here on, and
     the ssl_ctx in accept_context makes it begin with a TLS handshake. */
  if (sock != NULL) h2o_accept(&accept_context, sock);
}

/* Appends at body_length, which starts at zero as a static, so this is meant to run once per
   process. */
static int read_file(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return -1;
  size_t capacity = 4096;
  body = malloc(capacity);
  size_t n;
  while (body != NULL && (n = fread(body + body_length, 1, capacity - body_length, f)) > 0) {
    body_length += n;
    /* Doubling as soon as the buffer is full keeps room for the next fread; a request for zero
       bytes would return 0 and look like the end of the file. A 4096-byte file thus ends with a
       capacity of 8192. If realloc fails, the NULL body stops the loop. */
    if (body_length == capacity) body = realloc(body, capacity *= 2);
  }
  fclose(f);
  return body == NULL ? -1 : 0;
}

/* Needs context.loop, so h2o_context_init must have run before. Takes a numeric IPv4 address only,
   as inet_pton refuses host names. */
static int listen_on(const char *address_port) {
  const char *colon = strrchr(address_port, ':');
  if (colon == NULL) return -1;
  char host[64];
  size_t host_length = (size_t)(colon - address_port);
  if (host_length >= sizeof host) return -1;
  memcpy(host, address_port, host_length);
  host[host_length] = '\0';
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(colon + 1))};
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  /* SO_REUSEADDR lets a restarted server bind while connections of the previous run are still in
     TIME_WAIT. */
  int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0)
    return -1;
  /* The flag keeps h2o from reading data off a listening socket; readiness just calls on_accept. */
  h2o_socket_t *sock = h2o_evloop_socket_create(context.loop, fd, H2O_SOCKET_FLAG_DONT_READ);
  h2o_socket_read_start(sock, on_accept);
  return 0;
}

static SSL_CTX *make_tls(const char *cert, const char *key) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  /* The certificate goes in before the key, so that OpenSSL can reject a key that does not match
     it. */
  if (ctx == NULL || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
      SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return NULL;
  }
  h2o_ssl_register_alpn_protocols(ctx, h2o_http2_alpn_protocols);
  return ctx;
}

int main(int argc, char **argv) {
  const char *listen_at = NULL, *cert = NULL, *key = NULL, *body_file = NULL;
  /* Arguments are taken in pairs, so a last flag without a value is not looked at and its pointer
     stays NULL, which leads to the usage text. */
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--listen") == 0)
      listen_at = argv[i + 1];
    else if (strcmp(argv[i], "--tls-cert") == 0)
      cert = argv[i + 1];
    else if (strcmp(argv[i], "--tls-key") == 0)
      key = argv[i + 1];
    else if (strcmp(argv[i], "--body-file") == 0)
      body_file = argv[i + 1];
  }
  if (listen_at == NULL || cert == NULL || key == NULL || body_file == NULL) {
    fprintf(stderr,
            "usage: %s --listen ADDRESS:PORT --tls-cert FILE --tls-key FILE --body-file FILE\n",
            argv[0]);
    return 2;
  }
  if (read_file(body_file) != 0) {
    fprintf(stderr, "%s: %s\n", body_file, strerror(errno));
    return 1;
  }
  /* Otherwise a write to a connection the client has closed could end the process; now it fails
     with EPIPE. */
  signal(SIGPIPE, SIG_IGN);

  /* Host, path, handler and compression are all registered before h2o_context_init, which sets up
     its per-path state from the finished configuration. */
  h2o_config_init(&config);
  h2o_hostconf_t *host =
      h2o_config_register_host(&config, h2o_iovec_init(H2O_STRLIT("default")), 65535);
  h2o_pathconf_t *path = h2o_config_register_path(host, "/", 0);
  /* The plain base size is enough because on_request keeps no state of its own in the handler. */
  h2o_handler_t *handler = h2o_create_handler(path, sizeof *handler);
  handler->on_req = on_request;
  /* No minimum size, gzip at its fastest level, and brotli turned off by the negative quality. */
  h2o_compress_args_t gzip = {.min_size = 0, .gzip = {.quality = 1}, .brotli = {.quality = -1}};
  h2o_compress_register(path, &gzip);

  h2o_context_init(&context, h2o_evloop_create(), &config);
  accept_context.ctx = &context;
  accept_context.hosts = config.hosts;
  accept_context.ssl_ctx = make_tls(cert, key);
  /* No message here, since make_tls has already printed OpenSSL's errors. */
  if (accept_context.ssl_ctx == NULL) return 1;
  if (listen_on(listen_at) != 0) {
    fprintf(stderr, "cannot listen on %s: %s\n", listen_at, strerror(errno));
    return 1;
  }
  fprintf(stderr, "listening on %s\n", listen_at);
  /* The body is empty because the work happens in callbacks run by the loop; it is left only when
     h2o_evloop_run reports a failure. */
  while (h2o_evloop_run(context.loop, INT32_MAX) == 0) {
  }
  return 0;
}
