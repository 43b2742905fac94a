#include "cmd/main/geo/curl_transfer.h"

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace geotrace {

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait for the socket; libcurl's own timers may cut it short.
// It is also how late a bound may be noticed.
constexpr int kLongestPollMs = 100;
constexpr int kMostImmediatePolls = 16;

bool IsHttpsUrl(std::string_view url) { return StartsWithIgnoringAsciiCase(url, "https:"); }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A name `openssl rehash` gives a certificate: 8 hex digits of the subject's
// hash, then ".0" (the first certificate of that subject).
bool IsHashedCertificateName(std::string_view name) {
  if (name.size() != 10 || name.substr(8) != ".0") return false;
  for (char c : name.substr(0, 8)) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::string FirstHashedCertificate(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return "";
  std::string found;
  while (const dirent* entry = readdir(listing)) {
    if (IsHashedCertificateName(entry->d_name)) {
      found = directory + "/" + entry->d_name;
      break;
    }
  }
  closedir(listing);
  return found;
}

/// The callbacks write it, the loop reads it.
struct TransferProgress {
  const CurlApi* curl = nullptr;
  CURL* handle = nullptr;
  AnswerSink* sink = nullptr;
  Clock::time_point start = Clock::now();
  Clock::time_point lastInput = start;
  bool requestSent = false;    // the request has gone out: the stall bound applies
  bool answerStarted = false;  // the sink has had a header line or body bytes
  bool inputSeen = false;      // anything arrived after the request went out
  bool sinkStopped = false;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the newest one libcurl opened
  ConnectionAhead* ahead = nullptr;        // not yet handed to libcurl
  curl_socket_t handedOver = CURL_SOCKET_BAD;
  std::optional<Clock::time_point> tcpConnectedAt;

  // The one place where arriving bytes reset the stall clock.
  void NoteInput(Clock::time_point now) {
    lastInput = now;
    if (requestSent) inputSeen = true;
  }

  bool IsHttps() const {
    char* url = nullptr;
    curl->easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr && IsHttpsUrl(url);
  }

  bool TlsDone() const {
    curl_off_t doneAt = 0;
    curl->easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &doneAt);
    return doneAt != 0;
  }
};

namespace {

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& p = *static_cast<TransferProgress*>(user);
  size_t length = size * count;
  p.NoteInput(Clock::now());
  p.answerStarted = true;
  if (!p.sink->OnHeaderLine(std::string_view(data, length))) {
    p.sinkStopped = true;
    return 0;
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& p = *static_cast<TransferProgress*>(user);
  size_t length = size * count;
  p.NoteInput(Clock::now());
  p.answerStarted = true;
  if (!p.sink->OnBodyBytes(std::string_view(data, length))) {
    p.sinkStopped = true;
    return 0;
  }
  return length;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* p = static_cast<TransferProgress*>(user);
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (p != nullptr && p->ahead != nullptr && address->socktype == SOCK_STREAM &&
      IsPeerOf(*p->ahead, &address->addr, address->addrlen)) {
    fd = p->ahead->fd.release();  // libcurl closes it from now on
    p->ahead = nullptr;
    p->handedOver = fd;
  } else {
    fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
  if (p != nullptr) {
    // The set-up limits follow the newest connection attempt.
    p->tcpConnectedAt.reset();
    p->socket = fd;
  }
  return fd;
}

// libcurl has loaded the roots into the new connection's store by now.
CURLcode OnSslContext(CURL*, void* sslContext, void* user) {
  static_cast<const ServiceCertificate*>(user)->AddTo(sslContext);
  return CURLE_OK;
}

// libcurl must not connect the socket that was connected ahead.
int OnSocketOptions(void* user, curl_socket_t fd, curlsocktype) {
  auto* p = static_cast<TransferProgress*>(user);
  if (p != nullptr && fd != CURL_SOCKET_BAD && fd == p->handedOver)
    return CURL_SOCKOPT_ALREADY_CONNECTED;
  return CURL_SOCKOPT_OK;
}

// Tells when the request itself has gone out (a proxy's CONNECT, sent before
// TLS, does not count): from then on the service must keep sending.
int OnDebug(CURL*, curl_infotype type, char*, size_t, void* user) {
  auto* p = static_cast<TransferProgress*>(user);
  if (type == CURLINFO_HEADER_OUT && p != nullptr && !p->requestSent &&
      (!p->IsHttps() || p->TlsDone())) {
    p->requestSent = true;
    p->lastInput = Clock::now();
  }
  return 0;
}

// The bound a request has run into by `now`, if any. Connection set-up
// (resolution and TCP, then TLS) has limits of its own; once the request is
// out, the service must keep sending.
std::optional<TransferResult> CheckBounds(TransferProgress& p, const GeoLimits& limits,
                                          Clock::time_point deadline, Clock::time_point now) {
  if (now >= deadline) return TransferResult{TransferEnd::kPastDeadline, "", p.inputSeen};
  if (p.requestSent || p.answerStarted) {
    if (now - p.lastInput > limits.stall) return TransferResult{TransferEnd::kStalled, "", false};
    return std::nullopt;
  }
  if (!p.tcpConnectedAt) {
    // libcurl reports no connect time until TLS is done too, so the TCP
    // connection is seen on the socket itself.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (p.socket == CURL_SOCKET_BAD ||
        getpeername(p.socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      if (now - p.start <= limits.connect) return std::nullopt;
      return TransferResult{TransferEnd::kFailed, ConnectLimitCause(limits), false};
    }
    p.tcpConnectedAt = now;
  }
  if (p.IsHttps() && !p.TlsDone() && now - *p.tcpConnectedAt > limits.tlsHandshake)
    return TransferResult{TransferEnd::kFailed, "TLS handshake timeout", false};
  return std::nullopt;
}

}  // namespace

CurlTransfer::CurlTransfer(const CurlApi& curl, const GeoSettings& settings,
                           std::shared_ptr<ConnectAhead> ahead)
    : curl_(curl),
      limits_(settings.limits),
      caFile_(settings.caFile),
      caDir_(settings.caDir),
      serviceCertificate_(ServiceCertificate::Load(curl, settings.serviceCertificate)),
      proxy_(settings.proxy),
      ahead_(std::move(ahead)),
      handle_(curl.easy_init(), CurlEasyDeleter{&curl}),
      multi_(curl.multi_init(), CurlMultiDeleter{&curl}),
      headers_(MakeCurlSlist(curl, RequestHeaderLines())) {
  if (!handle_ || !multi_ || !headers_) {
    setUpError_ = "cannot create the HTTP client";
    return;
  }
  const curl_version_info_data* info = curl_.version_info(CURLVERSION_NOW);
  userAgent_ = std::string("libcurl/") + (info && info->version ? info->version : "unknown");
  SetFixedOptions();
}

// libcurl's built-in roots are a bundle file and a directory of the same
// certificates by subject hash. OpenSSL parses the whole bundle (some 150
// roots, over 20 ms of CPU) at the first handshake of every process, where
// the directory costs a file or two, read when the chain is checked. So the
// directory alone is used whenever it holds hashed certificates; otherwise
// (no directory, or never rehashed) the bundle stays as it is.
void CurlTransfer::TrustSystemRoots() {
  CURL* h = handle_.get();
  char* builtinDir = nullptr;
  if (curl_.easy_getinfo(h, CURLINFO_CAPATH, &builtinDir) != CURLE_OK || builtinDir == nullptr)
    return;
  std::string sample = FirstHashedCertificate(builtinDir);
  if (sample.empty()) return;
  systemRootsDir_ = builtinDir;
  sampleRoot_ = std::move(sample);
  curl_.easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_.easy_setopt(h, CURLOPT_CAPATH, systemRootsDir_.c_str());
}

void CurlTransfer::SetFixedOptions() {
  CURL* h = handle_.get();
  curl_.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_.easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are the lookup's
  curl_.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_.easy_setopt(h, CURLOPT_USERAGENT, userAgent_.c_str());
  curl_.easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  // Our fields are for the service only, not for a proxy's CONNECT.
  curl_.easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // gzip is decoded by the lookup: libcurl accepts some truncated streams silently.
  curl_.easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  // libcurl's connect limit also covers TLS; the finer split between the
  // two is enforced in CheckBounds, this is the backstop.
  curl_.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>((limits_.connect + limits_.tlsHandshake).count()));
  curl_.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits_.keepAliveInterval.count()));
  curl_.easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits_.keepAliveInterval.count()));
  curl_.easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(limits_.idleConnectionLimit.count()));
  // libcurl has no per-host idle cap; the one handle runs one request at a
  // time, so a host never has more than one connection open in any case.
  curl_.easy_setopt(h, CURLOPT_MAXCONNECTS, limits_.maxCachedConnections);
  curl_.multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, limits_.maxCachedConnections);
  // No cookie engine is ever enabled: none kept, none sent.

  curl_.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_.easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  if (!caDir_.empty()) curl_.easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());
  if (caFile_.empty() && caDir_.empty()) TrustSystemRoots();
  if (!caFile_.empty())
    sampleRoot_ = caFile_;
  else if (!caDir_.empty())
    sampleRoot_ = FirstHashedCertificate(caDir_);
  // Beside whichever roots were chosen above, never in their place.
  if (serviceCertificate_) {
    curl_.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_.easy_setopt(h, CURLOPT_SSL_CTX_DATA, serviceCertificate_.get());
  }

  curl_.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_.easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocketOptions);
  curl_.easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_.easy_setopt(h, CURLOPT_VERBOSE, 1L);  // only for OnDebug's request-sent signal
}

TransferResult CurlTransfer::Run(const TransferRequest& request, AnswerSink& sink) {
  CURL* h = handle_.get();
  TransferProgress progress;
  progress.curl = &curl_;
  progress.handle = h;
  progress.sink = &sink;
  errorBuffer_[0] = '\0';
  // The connection opened ahead, for the first request only; waiting for
  // it counts against the connect limit, as libcurl's own connect would.
  std::optional<ConnectionAhead> ahead;
  if (ahead_) {
    ahead = ahead_->Take(std::min(request.deadline, progress.start + limits_.connect));
    ahead_.reset();
  }
  CurlSlist resolve(nullptr, CurlSlistDeleter{&curl_});
  if (ahead) {
    resolve = MakeCurlSlist(curl_, {ahead->resolveEntry});
    if (resolve) {
      // Read at the transfer's start into the DNS cache, where the entry
      // ages as one that libcurl resolved itself.
      curl_.easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
      progress.ahead = &*ahead;
    }
  }
  // A POST carries its own header list: the fixed fields, its content
  // type, and no "Expect: 100-continue" (which would hold the body back for
  // an interim answer over HTTP/1.1).
  CurlSlist postHeaders(nullptr, CurlSlistDeleter{&curl_});
  if (request.postBody) {
    std::vector<std::string> lines = RequestHeaderLines();
    lines.push_back("Content-Type: " + request.contentType);
    lines.emplace_back("Expect:");
    postHeaders = MakeCurlSlist(curl_, lines);
    if (!postHeaders)
      return {TransferEnd::kFailed, "cannot create the request's header fields", false};
    curl_.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                      static_cast<curl_off_t>(request.postBody->size()));
    curl_.easy_setopt(h, CURLOPT_POSTFIELDS, request.postBody->data());
    curl_.easy_setopt(h, CURLOPT_HTTPHEADER, postHeaders.get());
  }
  curl_.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_.easy_setopt(h, CURLOPT_REFERER, request.referer ? request.referer->c_str() : nullptr);
  // Set both explicitly, "" meaning direct, so libcurl never consults the
  // environment itself (it would prefer the lower-case variables).
  curl_.easy_setopt(h, CURLOPT_PROXY, IsHttpsUrl(request.url) ? proxy_.proxy.c_str() : "");
  curl_.easy_setopt(h, CURLOPT_NOPROXY, proxy_.noProxy.c_str());
  curl_.easy_setopt(h, CURLOPT_HEADERDATA, &progress);
  curl_.easy_setopt(h, CURLOPT_WRITEDATA, &progress);
  curl_.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &progress);
  curl_.easy_setopt(h, CURLOPT_DEBUGDATA, &progress);
  curl_.easy_setopt(h, CURLOPT_SOCKOPTDATA, &progress);
  TransferResult result = Drive(progress, request);
  // Nothing may point at this frame once it returns.
  if (request.postBody) {
    curl_.easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_.easy_setopt(h, CURLOPT_HTTPGET, 1L);  // the next request is a GET again
    curl_.easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  }
  if (resolve) curl_.easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_.easy_setopt(h, CURLOPT_SOCKOPTDATA, nullptr);
  curl_.easy_setopt(h, CURLOPT_DEBUGDATA, nullptr);
  curl_.easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_.easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_.easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  return result;
}

// The transfer loop of our own rather than curl_easy_perform: over HTTP/2
// libcurl 7.88 can read a stream's last frames into its buffers within one
// pass and then wait a full second on the quiet socket before it notices that
// the stream has ended. One more pass before any wait finishes such a
// transfer at once; no wait is longer than kLongestPollMs in any case.
TransferResult CurlTransfer::Drive(TransferProgress& progress, const TransferRequest& request) {
  CURL* h = handle_.get();
  CURLM* m = multi_.get();
  if (CURLMcode added = curl_.multi_add_handle(m, h); added != CURLM_OK)
    return {TransferEnd::kFailed, curl_.multi_strerror(added), false};
  std::optional<TransferResult> ended;
  // A wait only follows a pass that found no new input on the socket: that
  // pass lets libcurl finish whatever its buffers already hold.
  bool quietPass = false;
  int immediatePolls = 0;
  for (;;) {
    int running = 0;
    CURLMcode step = curl_.multi_perform(m, &running);
    if (step == CURLM_OK && running > 0) {
      // Bounded, should the socket stay readable without libcurl reading it.
      bool wait = quietPass || immediatePolls >= kMostImmediatePolls;
      int ready = 0;
      step = curl_.multi_poll(m, nullptr, 0, wait ? kLongestPollMs : 0, &ready);
      immediatePolls = wait ? 0 : immediatePolls + 1;
      quietPass = !wait && ready == 0;
      // Bytes on the socket count before they make a whole header line: a
      // service that trickles its headers is not silent.
      if (ready > 0 && progress.requestSent) progress.NoteInput(Clock::now());
    }
    if (step != CURLM_OK) {
      ended = TransferResult{TransferEnd::kFailed, curl_.multi_strerror(step), progress.inputSeen};
      break;
    }
    if (running == 0) break;
    ended = CheckBounds(progress, limits_, request.deadline, Clock::now());
    if (ended) break;
  }
  CURLcode code = CURLE_GOT_NOTHING;  // unless libcurl reports the end
  int queued = 0;
  while (CURLMsg* message = curl_.multi_info_read(m, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) code = message->data.result;
  }
  // Removing a transfer that is still running closes its connection.
  curl_.multi_remove_handle(m, h);
  if (ended) return *ended;

  if (progress.sinkStopped) return {TransferEnd::kStoppedByAnswer, "", progress.inputSeen};
  if (code == CURLE_OK && progress.answerStarted)
    return {TransferEnd::kComplete, "", progress.inputSeen};
  if (code == CURLE_OK) code = CURLE_GOT_NOTHING;
  std::string cause = errorBuffer_[0] != '\0' ? errorBuffer_ : curl_.easy_strerror(code);
  return {TransferEnd::kFailed, cause, progress.inputSeen};
}

}  // namespace geotrace
