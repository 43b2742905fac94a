// The transport's bound for bench/geod_bench.py: geotrace-geod's own
// transport (the epoll loop, TLS 1.2/1.3 with h2 and http/1.1 by ALPN, the
// HTTP/2 session and the HTTP/1.1 connection, gzip as the service does it)
// with a handler that answers every GET and HEAD with one constant JSON body.
// No routing, no lookup: whatever the service does beyond this is its own
// cost.
//
//   bench_bare_server --listen 127.0.0.1:PORT --tls-cert FILE --tls-key FILE --body-file FILE
//                     [--threads N]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "cmd/geod/options.h"
#include "cmd/geod/server.h"
#include "cmd/geod/tls.h"
#include "geodb/database.h"

int main(int argc, char** argv) {
  std::string listen, cert, key, bodyFile;
  unsigned threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--listen") {
      listen = argv[i + 1];
    } else if (flag == "--tls-cert") {
      cert = argv[i + 1];
    } else if (flag == "--tls-key") {
      key = argv[i + 1];
    } else if (flag == "--body-file") {
      bodyFile = argv[i + 1];
    } else if (flag == "--threads") {
      threads = static_cast<unsigned>(std::stoul(argv[i + 1]));
    }
  }
  if (listen.empty() || cert.empty() || key.empty() || bodyFile.empty() || threads == 0) {
    std::fprintf(stderr,
                 "usage: %s --listen ADDRESS:PORT --tls-cert FILE --tls-key FILE --body-file FILE "
                 "[--threads N]\n",
                 argv[0]);
    return 2;
  }
  std::ifstream in(bodyFile, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: %s\n", bodyFile.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto address = geod::ParseListenAddress(listen);
  auto tls = geod::LoadTlsContext(cert, key);
  for (const auto* error : {&address.error, &tls.error}) {
    if (*error) {
      std::fprintf(stderr, "%s\n", error->message().c_str());
      return 1;
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  geod::ServerSettings settings;
  settings.listen = {address.value};
  settings.threads = threads;
  // h2load's connections all come from one address.
  settings.maxConnectionsPerAddress = 1'000'000;
  settings.handler = [&body](const geod::Request& request, const geod::ServingState&) {
    if (request.method != "GET" && request.method != "HEAD") {
      return geod::Reply{405, geodb::ErrorJson(405, "method not allowed: use GET or HEAD")};
    }
    return geod::Reply{200, body};
  };
  auto server = geod::Server::Start(settings, {nullptr, tls.value});
  if (server.error) {
    std::fprintf(stderr, "%s\n", server.error.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", server.value->Addresses().front().c_str());
  int signal = 0;
  sigwait(&stop, &signal);
  return server.value->Stop() ? 0 : 1;
}
