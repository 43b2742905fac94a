#include "cmd/main/geo/lookup.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "cmd/main/geo/connect_ahead.h"
#include "cmd/main/geo/curl_library.h"
#include "cmd/main/geo/curl_transfer.h"
#include "cmd/main/geo/http_rules.h"
#include "cmd/main/geo/query.h"
#include "cmd/main/geo/tls_warm_up.h"

namespace geotrace {

namespace {

class GeoClient {
 public:
  GeoClient(GeoSettings settings, std::shared_ptr<ConnectAhead> ahead)
      : settings_(std::move(settings)), ahead_(ahead) {
    Result<const CurlApi*> loaded = LoadCurl(settings_.curlLibrary);
    if (loaded.error) {
      initError_ = "cannot load the HTTP library: " + loaded.error.message();
      return;
    }
    const CurlApi* curl = loaded.value;
    curl_ = curl;
    if (curl->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      initError_ = "cannot initialise the HTTP library";
      return;
    }
    transfer_ = std::make_unique<CurlTransfer>(*curl, settings_, std::move(ahead));
    if (!transfer_->setUpError().empty()) {
      initError_ = transfer_->setUpError();
      return;
    }
    query_ = std::make_unique<GeoQuery>(
        settings_, *transfer_, [curl](const std::string& requested, const std::string& location) {
          return ResolveLocation(*curl, requested, location);
        });
  }

  // Runs beside a first lookup that is waiting for its connection: reads
  // only what the constructor wrote.
  void WarmUp() const {
    if (!initError_.empty()) return;
    // A service whose name did not resolve gets no handshake to warm up for.
    if (ahead_ && ahead_->GaveUp()) return;
    WarmUpTls(*curl_, transfer_->sampleRoot().c_str());
  }

  std::string Lookup(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (!initError_.empty())
      return TerminalSafe(RequestFailure(RequestAddress(settings_, address), initError_));
    return query_->Run(address);
  }

 private:
  GeoSettings settings_;
  std::shared_ptr<ConnectAhead> ahead_;  // only to ask whether it gave up
  const CurlApi* curl_ = nullptr;
  std::string initError_;
  std::unique_ptr<CurlTransfer> transfer_;
  std::unique_ptr<GeoQuery> query_;
  std::mutex mutex_;
};

// Set by InitGeoClient before the set-up thread starts, which reads them.
std::optional<GeoSettings> settingsAtInit;
std::shared_ptr<ConnectAhead> connectionAtInit;

// Concurrent callers wait for the one construction to finish.
GeoClient& Client() {
  static GeoClient client(
      settingsAtInit ? std::move(*settingsAtInit) : GeoSettingsFromEnvironment(),
      std::move(connectionAtInit));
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

  void Start(GeoSettings settings) {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    // First, so that the service's round trip runs while libcurl loads.
    connectionAtInit = ConnectAhead::Start(settings);
    settingsAtInit = std::move(settings);
    try {
      thread_ = std::thread([] { Client().WarmUp(); });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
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

void InitGeoClient(GeoSettings settings) { SetUp().Start(std::move(settings)); }

void AwaitGeoClient() { SetUp().Await(); }

std::string getGeoStr(const std::string& address) { return Client().Lookup(address); }

}  // namespace geotrace
