#include "cmd/main/geo/lookup.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "cmd/main/geo/curl_library.h"
#include "cmd/main/geo/curl_handles.h"
#include "cmd/main/json/response.h"
#include "cmd/main/geo/http_rules.h"

#ifndef GEOTRACE_GEO_SERVICE_BASE
#error "GEOTRACE_GEO_SERVICE_BASE must name the geolocation service, e.g. https://geo.example"
#endif

namespace geotrace {

namespace {

constexpr std::string_view geoServiceBase = GEOTRACE_GEO_SERVICE_BASE;

constexpr auto kConnectLimit = std::chrono::seconds(30);  // name resolution + TCP
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxCachedConnections = 100;
constexpr int kMaxRequestsPerLookup = 10;
// Longest single wait for the socket; libcurl's own timers may cut it short.
constexpr int kLongestPollMs = 100;
constexpr int kMostImmediatePolls = 16;

using Clock = std::chrono::steady_clock;

std::optional<std::string> Getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

/// What one request and its answer left behind.
struct Transfer {
  Clock::time_point start = Clock::now();
  Clock::time_point lastByte = start;
  bool waiting = false;  // the request has gone out: the stall bound applies
  long stallSeconds = 30;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the newest one libcurl opened
  std::optional<Clock::time_point> tcpConnectedAt;
  std::string abortCause;  // set by the progress check when it ends the transfer

  long status = 0;
  bool hasLocation = false;
  std::string location;
  bool gzip = false;
  bool headersDone = false;

  bool discardBody = false;  // a redirect's body: read and dropped
  std::unique_ptr<GzipDecoder> decoder;
  std::string body;
  std::string bodyError;
  std::size_t drainedAfterError = 0;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  t.lastByte = Clock::now();
  if (t.headersDone) return length;  // trailers
  std::string_view line(data, length);
  if (StartsWithIgnoringCase(line, "http/")) {
    // A new status line: an interim answer may have come before.
    t.status = 0;
    t.hasLocation = false;
    t.location.clear();
    t.gzip = false;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      long value = 0;
      for (char c : code) {
        if (c < '0' || c > '9') {
          value = 0;
          break;
        }
        value = value * 10 + (c - '0');
      }
      t.status = value;
    }
    return length;
  }
  if (Trim(line).empty()) {
    if (t.status >= 200) {
      t.headersDone = true;
      t.discardBody = DecideRedirect(t.status, t.hasLocation) == RedirectStep::kFollow;
      if (t.gzip && !t.discardBody) t.decoder = std::make_unique<GzipDecoder>();
    }
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view name = line.substr(0, colon);
  std::string_view value = Trim(line.substr(colon + 1));
  if (name.size() == 8 && StartsWithIgnoringCase(name, "location")) {
    if (!t.hasLocation && !value.empty()) {
      t.hasLocation = true;
      t.location = std::string(value);
    }
  } else if (name.size() == 16 && StartsWithIgnoringCase(name, "content-encoding")) {
    t.gzip = value.size() == 4 && StartsWithIgnoringCase(value, "gzip");
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  t.lastByte = Clock::now();
  if (t.discardBody) return length;
  if (!t.bodyError.empty()) {
    // Keep reading a bad body to its end so the connection can serve the
    // next lookup, but not without bound.
    t.drainedAfterError += length;
    return t.drainedAfterError > kMaxBodyBytes ? 0 : length;
  }
  std::string_view bytes(data, length);
  if (t.decoder) {
    if (Error error = t.decoder->Feed(bytes, t.body); error) {
      t.bodyError = error.message();
      if (error.message() == BodyTooLargeCause()) return 0;
    }
    return length;
  }
  if (!AppendCapped(t.body, bytes)) {
    t.bodyError = BodyTooLargeCause();
    return 0;
  }
  return length;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (auto* t = static_cast<Transfer*>(user); t != nullptr) {
    // The set-up limits follow the newest connection attempt.
    t->tcpConnectedAt.reset();
    t->socket = fd;
  }
  return fd;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// Only called from libcurl's callbacks, so libcurl is loaded.
const CurlApi& Curl() { return *LoadCurl(); }

bool IsHttps(CURL* handle) {
  char* url = nullptr;
  Curl().easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr && StartsWithIgnoringCase(url, "https:");
}

bool TlsDone(CURL* handle) {
  curl_off_t doneAt = 0;
  Curl().easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &doneAt);
  return doneAt != 0;
}

// Tells when the request itself has gone out (a proxy's CONNECT, sent before
// TLS, does not count): from then on the service must keep sending.
int OnDebug(CURL* handle, curl_infotype type, char*, size_t, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (type == CURLINFO_HEADER_OUT && t != nullptr && !t->waiting &&
      (!IsHttps(handle) || TlsDone(handle))) {
    t->waiting = true;
    t->lastByte = std::chrono::steady_clock::now();
  }
  return 0;
}

/// Trusted roots named by the environment, read once for the process.
struct TrustedRoots {
  std::string caFile;
  std::string caDir;

  static TrustedRoots FromEnvironment() {
    TrustedRoots roots;
    if (auto file = Getenv("SSL_CERT_FILE"); file && !file->empty()) roots.caFile = *file;
    if (auto dir = Getenv("SSL_CERT_DIR"); dir && !dir->empty()) roots.caDir = *dir;
    return roots;
  }
};

class GeoClient {
 public:
  explicit GeoClient(TrustedRoots roots)
      : caFile_(std::move(roots.caFile)), caDir_(std::move(roots.caDir)) {
    curl_ = LoadCurl();
    if (curl_ == nullptr) {
      initError_ = "cannot load the HTTP library: " + CurlLoadError();
      return;
    }
    if (curl_->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      initError_ = "cannot initialise the HTTP library";
      return;
    }
    handle_.reset(curl_->easy_init());
    multi_.reset(curl_->multi_init());
    headers_ = MakeCurlSlist(RequestHeaderLines());
    if (!handle_ || !multi_ || !headers_) {
      initError_ = "cannot create the HTTP client";
      return;
    }
    const curl_version_info_data* info = curl_->version_info(CURLVERSION_NOW);
    userAgent_ = std::string("libcurl/") + (info && info->version ? info->version : "unknown");
    ConfigureFixedOptions();
  }

  std::string Lookup(const std::string& address);

  void SetStallSeconds(long seconds) { stallSeconds_ = seconds; }

  std::mutex& mutex() { return mutex_; }
  const std::string& proxyUrl() const { return proxy_.proxy; }

 private:
  void ConfigureFixedOptions();
  CURLcode Perform(const std::string& url, const std::optional<std::string>& referer, Transfer& t);
  CURLcode RunTransfer(Transfer& t);
  std::string CauseOf(CURLcode code, const Transfer& t) const;

  std::string caFile_;
  std::string caDir_;
  std::mutex mutex_;
  const CurlApi* curl_ = nullptr;
  CurlEasy handle_;
  // Holds the connection cache between transfers: the easy handle is added
  // to it for each one.
  CurlMulti multi_;
  CurlSlist headers_;
  std::string initError_;
  std::string userAgent_;
  long stallSeconds_ = 30;
  bool proxyRead_ = false;
  ProxySettings proxy_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

void GeoClient::ConfigureFixedOptions() {
  CURL* h = handle_.get();
  curl_->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_->easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours, see Lookup
  curl_->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_->easy_setopt(h, CURLOPT_USERAGENT, userAgent_.c_str());
  curl_->easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  // Our fields are for the service only, not for a proxy's CONNECT.
  curl_->easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_->easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // gzip is decoded here: libcurl accepts some truncated streams silently.
  curl_->easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  // libcurl's connect limit also covers TLS; the finer 30 s / 10 s split is
  // enforced in OnProgress, this is the backstop.
  curl_->easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(kConnectLimit + kTlsHandshakeLimit).count()));
  curl_->easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_->easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_->easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_->easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  // libcurl has no per-host idle cap; the one handle runs one request at a
  // time, so a host never has more than one connection open in any case.
  curl_->easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxCachedConnections);
  curl_->multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  // No cookie engine is ever enabled: none kept, none sent.

  curl_->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_->easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  if (!caDir_.empty()) curl_->easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());

  curl_->easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_->easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_->easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_->easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_->easy_setopt(h, CURLOPT_VERBOSE, 1L);  // only for OnDebug's request-sent signal
}

struct ProgressContext {
  CURL* handle;
  Transfer* transfer;
};

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& context = *static_cast<ProgressContext*>(user);
  Transfer& t = *context.transfer;
  auto now = Clock::now();
  if (!t.waiting && !t.headersDone) {
    // Still setting up: a new connection (or none yet while resolving).
    if (!t.tcpConnectedAt) {
      // libcurl reports no connect time until TLS is done too, so the TCP
      // connection is seen on the socket itself.
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      if (t.socket != CURL_SOCKET_BAD &&
          getpeername(t.socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        t.tcpConnectedAt = now;
      } else {
        if (now - t.start <= kConnectLimit) return 0;
        t.abortCause = "connection not set up within 30 s";
        return 1;
      }
    }
    if (IsHttps(context.handle) && !TlsDone(context.handle) &&
        now - *t.tcpConnectedAt > kTlsHandshakeLimit) {
      t.abortCause = "TLS handshake timeout";
      return 1;
    }
    return 0;
  }
  // From here on the service must send something at least every stallSeconds.
  if (now - t.lastByte > std::chrono::seconds(t.stallSeconds)) {
    t.abortCause = "no data from the service for " + std::to_string(t.stallSeconds) + " s";
    return 1;
  }
  return 0;
}

CURLcode GeoClient::Perform(const std::string& url, const std::optional<std::string>& referer,
                            Transfer& t) {
  CURL* h = handle_.get();
  ProgressContext progress{h, &t};
  errorBuffer_[0] = '\0';
  curl_->easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_->easy_setopt(h, CURLOPT_REFERER, referer ? referer->c_str() : nullptr);
  // Set both explicitly, "" meaning direct, so libcurl never consults the
  // environment itself (it would prefer the lower-case variables).
  bool https = StartsWithIgnoringCase(url, "https:");
  curl_->easy_setopt(h, CURLOPT_PROXY, https ? proxy_.proxy.c_str() : "");
  curl_->easy_setopt(h, CURLOPT_NOPROXY, proxy_.noProxy.c_str());
  curl_->easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_->easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_->easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_->easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  curl_->easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  t.start = Clock::now();
  t.lastByte = t.start;
  t.stallSeconds = stallSeconds_;
  CURLcode code = RunTransfer(t);
  long status = 0;
  if (curl_->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
    t.status = status;
  // Nothing may point at this frame once it returns.
  curl_->easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_->easy_setopt(h, CURLOPT_DEBUGDATA, nullptr);
  curl_->easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_->easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_->easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  return code;
}

// The transfer loop of our own rather than curl_easy_perform: over HTTP/2
// libcurl 7.88 can read a stream's last frames into its buffers within one
// pass and then wait a full second on the quiet socket before it notices that
// the stream has ended. One more pass before any wait finishes such a
// transfer at once; no wait is longer than kLongestPollMs in any case.
CURLcode GeoClient::RunTransfer(Transfer& t) {
  CURL* h = handle_.get();
  CURLM* m = multi_.get();
  if (CURLMcode added = curl_->multi_add_handle(m, h); added != CURLM_OK) {
    t.abortCause = curl_->multi_strerror(added);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_GOT_NOTHING;  // unless libcurl reports the end
  bool loopFailed = false;
  // A wait only follows a pass that found no new input on the socket: that
  // pass lets libcurl finish whatever its buffers already hold.
  bool quietPass = false;
  int immediatePolls = 0;
  for (;;) {
    int running = 0;
    CURLMcode step = curl_->multi_perform(m, &running);
    if (step == CURLM_OK && running > 0) {
      // Bounded, should the socket stay readable without libcurl reading it.
      bool wait = quietPass || immediatePolls >= kMostImmediatePolls;
      int ready = 0;
      step = curl_->multi_poll(m, nullptr, 0, wait ? kLongestPollMs : 0, &ready);
      immediatePolls = wait ? 0 : immediatePolls + 1;
      quietPass = !wait && ready == 0;
    }
    if (step != CURLM_OK) {
      t.abortCause = curl_->multi_strerror(step);
      result = CURLE_FAILED_INIT;
      loopFailed = true;
      break;
    }
    if (running == 0) break;
  }
  int queued = 0;
  while (CURLMsg* message = curl_->multi_info_read(m, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h && !loopFailed)
      result = message->data.result;
  }
  curl_->multi_remove_handle(m, h);
  return result;
}

std::string GeoClient::CauseOf(CURLcode code, const Transfer& t) const {
  if (!t.bodyError.empty()) return t.bodyError;
  if (!t.abortCause.empty()) return t.abortCause;
  if (errorBuffer_[0] != '\0') return errorBuffer_;
  return curl_->easy_strerror(code);
}

std::string GeoClient::Lookup(const std::string& address) {
  std::string url = std::string(geoServiceBase) + "/ip/" + address;
  if (!initError_.empty()) return RequestFailure(url, initError_);
  if (!proxyRead_) {
    proxy_ = ChooseProxySettings(Getenv);
    proxyRead_ = true;
  }
  std::optional<std::string> referer;
  for (int request = 1;; ++request) {
    Transfer t;
    CURLcode code = Perform(url, referer, t);
    if (!t.headersDone)
      return RequestFailure(url, CauseOf(code == CURLE_OK ? CURLE_GOT_NOTHING : code, t));

    RedirectStep step = DecideRedirect(t.status, t.hasLocation);
    if (step == RedirectStep::kMissingLocation)
      return RequestFailure(url, MissingLocationCause(t.status));
    if (step == RedirectStep::kFollow) {
      // A redirect's body is dropped; its failure does not matter.
      if (request == kMaxRequestsPerLookup) {
        return RequestFailure(
            t.location, "stopped after " + std::to_string(kMaxRequestsPerLookup) + " redirects");
      }
      Result<std::string> next = ResolveLocation(url, t.location);
      if (next.error) return RequestFailure(url, next.error.message());
      referer = RefererFor(url, next.value);
      url = std::move(next.value);
      continue;
    }

    if (code != CURLE_OK || !t.bodyError.empty()) return CauseOf(code, t);
    if (t.decoder) {
      if (Error error = t.decoder->Finish(); error) return error.message();
    }
    Response response;
    if (Error error = ReadResponse(t.body, response); error) return error.message();
    return FormatGeoSummary(response.Data);
  }
}

// Set by InitGeoClient before the set-up thread starts, which reads it.
std::optional<TrustedRoots> rootsAtInit;

// Concurrent callers wait for the one construction to finish.
GeoClient& Client() {
  static GeoClient client(rootsAtInit ? std::move(*rootsAtInit) : TrustedRoots::FromEnvironment());
  return client;
}

// Builds the client on a thread of its own, so that loading libcurl and its
// TLS stack overlaps the first probes instead of delaying them.
class ClientSetUp {
 public:
  ClientSetUp() = default;
  ClientSetUp(const ClientSetUp&) = delete;
  ClientSetUp& operator=(const ClientSetUp&) = delete;
  // Only a fallback against ending with a running thread: exit handlers of
  // the TLS library must not run while it is being set up, so callers await.
  ~ClientSetUp() { Await(); }

  void Start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    // The environment is read here, on the caller's thread: it is the
    // moment of set-up for the caller, and no other thread may change it.
    rootsAtInit = TrustedRoots::FromEnvironment();
    try {
      thread_ = std::thread([] { Client(); });
    } catch (const std::system_error&) {
      // No thread to be had: the first lookup builds the client itself.
    }
  }

  void Await() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
  std::thread thread_;
};

ClientSetUp& SetUp() {
  static ClientSetUp setUp;
  return setUp;
}

}  // namespace

void InitGeoClient() { SetUp().Start(); }

void AwaitGeoClient() { SetUp().Await(); }

void SetGeoStallTimeoutForTesting(long seconds) {
  GeoClient& client = Client();
  std::lock_guard lock(client.mutex());
  client.SetStallSeconds(seconds);
}

std::string getGeoStr(const std::string& address) {
  GeoClient& client = Client();
  std::lock_guard lock(client.mutex());
  std::string text = StripProxyCredentials(client.Lookup(address), client.proxyUrl());
  return text.empty() ? std::string("empty failure text") : TerminalSafe(text);
}

}  // namespace geotrace
