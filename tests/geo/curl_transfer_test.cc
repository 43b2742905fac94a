// The libcurl transfer against a fake libcurl: which options it hands over
// from the settings, and how its own loop bounds a request in time. The
// fake plays the service through the callbacks the transfer registered,
// and libcurl's connect through its socket callbacks.

#include "cmd/main/geo/curl_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "cmd/main/geo/connect_ahead.h"
#include "cmd/main/geo/settings.h"

// The fakes take libcurl's own signatures, whose last named parameter is an
// enum; clang warns on va_start after one, as it would on libcurl itself.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace geotrace {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// One step of the fake service, at `at` after the transfer starts.
struct Step {
  milliseconds at;
  enum Kind { kHeader, kBody, kEnd } kind;
  std::string bytes;
};

/// What one transfer's first multi_perform saw, and what came of the
/// connect it played.
struct TransferStart {
  curl_opensocket_callback onOpenSocket = nullptr;
  void* openSocketData = nullptr;
  curl_sockopt_callback onSocketOptions = nullptr;
  void* socketOptionsData = nullptr;
  std::vector<std::string> resolve;     // CURLOPT_RESOLVE, in order
  std::vector<std::string> headers;     // CURLOPT_HTTPHEADER, in order
  std::optional<std::string> postBody;  // CURLOPT_POSTFIELDS of POSTFIELDSIZE_LARGE bytes
  long httpGet = -1;                    // CURLOPT_HTTPGET
  bool connectPlayed = false;
  curl_socket_t fd = CURL_SOCKET_BAD;  // what the open-socket callback returned
  int socketOptions = -1;              // what the sockopt callback answered
  int socketType = -1;                 // SO_TYPE of `fd`
  std::optional<sockaddr_in> peer;     // when `fd` was connected
  std::optional<sockaddr_in> local;
};

/// What the fake libcurl was told, and the service it plays.
struct FakeCurl {
  std::map<CURLoption, long> longs;
  std::map<CURLoption, std::string> strings;  // string options; absent when set to null
  std::map<CURLoption, void*> pointers;
  std::map<CURLMoption, long> multiLongs;
  std::map<CURLoption, curl_off_t> offs;
  curl_write_callback onHeader = nullptr;
  curl_write_callback onBody = nullptr;
  curl_debug_callback onDebug = nullptr;
  curl_opensocket_callback onOpenSocket = nullptr;
  curl_sockopt_callback onSocketOptions = nullptr;
  curl_ssl_ctx_callback onSslContext = nullptr;
  std::string sslVersion = "OpenSSL/3.0.19";  // libcurl's TLS library, as it names it
  std::optional<std::string> builtinCaPath;   // CURLINFO_CAPATH; unknown to libcurl when absent
  // The address libcurl connects to at each transfer's first multi_perform;
  // no connect is played without one.
  std::optional<curl_sockaddr> connectTo;
  std::vector<TransferStart> starts;   // one for each transfer
  std::vector<curl_socket_t> sockets;  // given to libcurl, closed when the transfer ends

  std::vector<Step> service;  // played by multi_perform, in order
  std::size_t next = 0;
  Clock::time_point started;
  bool added = false;
  bool performed = false;  // this transfer has had its first multi_perform
  bool done = false;
  bool reported = false;
  CURLMsg message{};
};

FakeCurl* fake = nullptr;
int easyHandle = 0;
int multiHandle = 0;
std::deque<curl_slist> slistNodes;
std::deque<std::string> slistTexts;

bool IsStringOption(CURLoption option) {
  switch (option) {
    case CURLOPT_URL:
    case CURLOPT_REFERER:
    case CURLOPT_PROXY:
    case CURLOPT_NOPROXY:
    case CURLOPT_CAINFO:
    case CURLOPT_CAPATH:
    case CURLOPT_USERAGENT:
    case CURLOPT_PROTOCOLS_STR:
      return true;
    default:
      return false;
  }
}

CURLcode FakeSetopt(CURL*, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    fake->longs[option] = va_arg(args, long);
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    void* value = va_arg(args, void*);
    fake->pointers[option] = value;
    if (IsStringOption(option)) {
      if (value == nullptr) {
        fake->strings.erase(option);
      } else {
        fake->strings[option] = static_cast<const char*>(value);
      }
    }
  } else if (option < CURLOPTTYPE_OFF_T) {
    if (option == CURLOPT_HEADERFUNCTION) {
      fake->onHeader = va_arg(args, curl_write_callback);
    } else if (option == CURLOPT_WRITEFUNCTION) {
      fake->onBody = va_arg(args, curl_write_callback);
    } else if (option == CURLOPT_DEBUGFUNCTION) {
      fake->onDebug = va_arg(args, curl_debug_callback);
    } else if (option == CURLOPT_OPENSOCKETFUNCTION) {
      fake->onOpenSocket = va_arg(args, curl_opensocket_callback);
    } else if (option == CURLOPT_SOCKOPTFUNCTION) {
      fake->onSocketOptions = va_arg(args, curl_sockopt_callback);
    } else if (option == CURLOPT_SSL_CTX_FUNCTION) {
      fake->onSslContext = va_arg(args, curl_ssl_ctx_callback);
    } else {
      va_arg(args, void (*)());
    }
  } else {
    fake->offs[option] = va_arg(args, curl_off_t);
  }
  // libcurl: POSTFIELDS makes the request a POST, HTTPGET a GET again.
  if (option == CURLOPT_POSTFIELDS) fake->longs[CURLOPT_HTTPGET] = 0;
  va_end(args);
  return CURLE_OK;
}

CURLcode FakeGetinfo(CURL*, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  if (info == CURLINFO_EFFECTIVE_URL) {
    *va_arg(args, char**) = const_cast<char*>(fake->strings[CURLOPT_URL].c_str());
  } else if (info == CURLINFO_APPCONNECT_TIME_T) {
    *va_arg(args, curl_off_t*) = 1;  // TLS is always done
  } else if (info == CURLINFO_CAPATH) {
    if (!fake->builtinCaPath) {
      va_end(args);
      return CURLE_UNKNOWN_OPTION;  // as before libcurl 7.84
    }
    *va_arg(args, char**) = const_cast<char*>(fake->builtinCaPath->c_str());
  }
  va_end(args);
  return CURLE_OK;
}

CURLMcode FakeMultiSetopt(CURLM*, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  fake->multiLongs[option] = va_arg(args, long);
  va_end(args);
  return CURLM_OK;
}

CURLMcode FakeAdd(CURLM*, CURL*) {
  fake->added = true;
  fake->performed = false;
  fake->done = false;
  fake->reported = false;
  fake->next = 0;
  fake->started = Clock::now();
  // The request goes out at once.
  char line[] = "GET / HTTP/1.1\r\n";
  fake->onDebug(reinterpret_cast<CURL*>(&easyHandle), CURLINFO_HEADER_OUT, line, sizeof line - 1,
                fake->pointers[CURLOPT_DEBUGDATA]);
  return CURLM_OK;
}

std::optional<sockaddr_in> AddressOf(int (*get)(int, sockaddr*, socklen_t*), int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (get(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || length != sizeof address)
    return std::nullopt;
  return address;
}

// What a transfer's start shows to the callbacks: libcurl reads
// CURLOPT_RESOLVE into its DNS cache, then opens the socket for the address
// it connects to and asks whether to connect it.
void PlayTransferStart() {
  TransferStart start;
  start.onOpenSocket = fake->onOpenSocket;
  start.openSocketData = fake->pointers[CURLOPT_OPENSOCKETDATA];
  start.onSocketOptions = fake->onSocketOptions;
  start.socketOptionsData = fake->pointers[CURLOPT_SOCKOPTDATA];
  for (auto* node = static_cast<const curl_slist*>(fake->pointers[CURLOPT_RESOLVE]);
       node != nullptr; node = node->next) {
    start.resolve.emplace_back(node->data);
  }
  for (auto* node = static_cast<const curl_slist*>(fake->pointers[CURLOPT_HTTPHEADER]);
       node != nullptr; node = node->next) {
    start.headers.emplace_back(node->data);
  }
  start.httpGet = fake->longs[CURLOPT_HTTPGET];
  if (start.httpGet == 0 && fake->pointers[CURLOPT_POSTFIELDS] != nullptr) {
    start.postBody = std::string(static_cast<const char*>(fake->pointers[CURLOPT_POSTFIELDS]),
                                 static_cast<std::size_t>(fake->offs[CURLOPT_POSTFIELDSIZE_LARGE]));
  }
  if (fake->connectTo && start.onOpenSocket != nullptr && start.onSocketOptions != nullptr) {
    start.connectPlayed = true;
    curl_sockaddr address = *fake->connectTo;
    start.fd = start.onOpenSocket(start.openSocketData, CURLSOCKTYPE_IPCXN, &address);
    if (start.fd != CURL_SOCKET_BAD) {
      fake->sockets.push_back(start.fd);
      start.socketOptions =
          start.onSocketOptions(start.socketOptionsData, start.fd, CURLSOCKTYPE_IPCXN);
      socklen_t length = sizeof start.socketType;
      getsockopt(start.fd, SOL_SOCKET, SO_TYPE, &start.socketType, &length);
      start.peer = AddressOf(getpeername, start.fd);
      start.local = AddressOf(getsockname, start.fd);
    }
  }
  fake->starts.push_back(std::move(start));
}

// Plays every step that is due; the transfer ends with a kEnd step.
CURLMcode FakePerform(CURLM*, int* running) {
  if (!fake->performed) {
    fake->performed = true;
    PlayTransferStart();
  }
  auto elapsed = Clock::now() - fake->started;
  while (!fake->done && fake->next < fake->service.size() &&
         fake->service[fake->next].at <= elapsed) {
    Step& step = fake->service[fake->next++];
    if (step.kind == Step::kEnd) {
      fake->done = true;
      fake->message.msg = CURLMSG_DONE;
      fake->message.easy_handle = reinterpret_cast<CURL*>(&easyHandle);
      fake->message.data.result = CURLE_OK;
      break;
    }
    curl_write_callback callback = step.kind == Step::kHeader ? fake->onHeader : fake->onBody;
    void* user =
        fake->pointers[step.kind == Step::kHeader ? CURLOPT_HEADERDATA : CURLOPT_WRITEDATA];
    if (callback(step.bytes.data(), 1, step.bytes.size(), user) != step.bytes.size()) {
      fake->done = true;
      fake->message.msg = CURLMSG_DONE;
      fake->message.easy_handle = reinterpret_cast<CURL*>(&easyHandle);
      fake->message.data.result = CURLE_WRITE_ERROR;
    }
  }
  *running = fake->done ? 0 : 1;
  return CURLM_OK;
}

CURLMcode FakePoll(CURLM*, curl_waitfd*, unsigned int, int timeoutMs, int* ready) {
  std::this_thread::sleep_for(milliseconds(std::min(timeoutMs, 5)));
  *ready = 0;  // the socket never shows input: only the callbacks do
  return CURLM_OK;
}

CURLMsg* FakeInfoRead(CURLM*, int* queued) {
  *queued = 0;
  if (!fake->done || fake->reported) return nullptr;
  fake->reported = true;
  return &fake->message;
}

// Appends at the end, as libcurl does; nothing is ever freed.
curl_slist* FakeSlistAppend(curl_slist* list, const char* text) {
  slistTexts.emplace_back(text);
  slistNodes.push_back(curl_slist{slistTexts.back().data(), nullptr});
  curl_slist* node = &slistNodes.back();
  if (list == nullptr) return node;
  curl_slist* last = list;
  while (last->next != nullptr) last = last->next;
  last->next = node;
  return list;
}

// The connection ends with the transfer here: libcurl closes the sockets
// the callback gave it.
CURLMcode FakeRemove(CURLM*, CURL*) {
  for (curl_socket_t fd : fake->sockets) close(fd);
  fake->sockets.clear();
  return CURLM_OK;
}

curl_version_info_data* FakeVersionInfo(CURLversion) {
  static curl_version_info_data info{};
  info.version = "7.88.1";
  info.ssl_version = fake->sslVersion.c_str();
  return &info;
}

CurlApi MakeFakeApi() {
  CurlApi api{};
  api.version_info = FakeVersionInfo;
  api.easy_init = [] { return reinterpret_cast<CURL*>(&easyHandle); };
  api.easy_cleanup = [](CURL*) {};
  api.easy_setopt = FakeSetopt;
  api.easy_getinfo = FakeGetinfo;
  api.easy_strerror = [](CURLcode) { return "fake failure"; };
  api.multi_init = [] { return reinterpret_cast<CURLM*>(&multiHandle); };
  api.multi_cleanup = [](CURLM*) { return CURLM_OK; };
  api.multi_setopt = FakeMultiSetopt;
  api.multi_add_handle = FakeAdd;
  api.multi_remove_handle = FakeRemove;
  api.multi_perform = FakePerform;
  api.multi_poll = FakePoll;
  api.multi_info_read = FakeInfoRead;
  api.multi_strerror = [](CURLMcode) { return "fake multi failure"; };
  api.slist_append = FakeSlistAppend;
  api.slist_free_all = [](curl_slist*) {};
  return api;
}

class RecordingSink final : public AnswerSink {
 public:
  bool OnHeaderLine(std::string_view line) override {
    headers.emplace_back(line);
    return true;
  }
  bool OnBodyBytes(std::string_view bytes) override {
    body += bytes;
    return body.size() <= stopAfter;
  }
  std::vector<std::string> headers;
  std::string body;
  std::size_t stopAfter = 1 << 20;
};

class CurlTransferTest : public ::testing::Test {
 protected:
  CurlTransferTest() : api(MakeFakeApi()) { fake = &state; }
  ~CurlTransferTest() override {
    for (curl_socket_t fd : state.sockets) close(fd);
    fake = nullptr;
  }

  TransferResult Run(CurlTransfer& transfer, const std::string& url,
                     std::optional<std::string> referer = std::nullopt,
                     milliseconds deadline = std::chrono::seconds(10)) {
    TransferRequest request{url, std::move(referer), Clock::now() + deadline, std::nullopt, ""};
    return transfer.Run(request, sink);
  }

  FakeCurl state;
  CurlApi api;
  RecordingSink sink;
};

TEST_F(CurlTransferTest, ConnectionLimitsOfTheSettingsReachLibcurl) {
  struct Case {
    GeoLimits limits;
    long connectMs, keepAlive, idleAge, cached;
  };
  GeoLimits other;
  other.connect = std::chrono::seconds(3);
  other.tlsHandshake = milliseconds(1500);
  other.keepAliveInterval = std::chrono::seconds(7);
  other.idleConnectionLimit = std::chrono::seconds(45);
  other.maxCachedConnections = 3;
  // The program's own values: set-up 30 s + TLS 10 s, keep-alive probes
  // after 30 s and every 30 s, idle connections kept 90 s, 100 of them.
  const Case cases[] = {{GeoLimits{}, 40000, 30, 90, 100}, {other, 4500, 7, 45, 3}};
  for (const auto& c : cases) {
    state = FakeCurl();
    GeoSettings settings;
    settings.limits = c.limits;
    CurlTransfer transfer(api, settings);
    ASSERT_EQ(transfer.setUpError(), "");
    EXPECT_EQ(state.longs[CURLOPT_CONNECTTIMEOUT_MS], c.connectMs);
    EXPECT_EQ(state.longs[CURLOPT_TCP_KEEPALIVE], 1);
    EXPECT_EQ(state.longs[CURLOPT_TCP_KEEPIDLE], c.keepAlive);
    EXPECT_EQ(state.longs[CURLOPT_TCP_KEEPINTVL], c.keepAlive);
    EXPECT_EQ(state.longs[CURLOPT_MAXAGE_CONN], c.idleAge);
    EXPECT_EQ(state.longs[CURLOPT_MAXCONNECTS], c.cached);
    EXPECT_EQ(state.multiLongs[CURLMOPT_MAXCONNECTS], c.cached);
  }
}

TEST_F(CurlTransferTest, TrustAndProtocolRulesAreSetOnce) {
  GeoSettings settings;
  settings.caFile = "/tmp/ca.pem";
  settings.caDir = "/tmp/ca.d";
  CurlTransfer transfer(api, settings);
  EXPECT_EQ(state.strings[CURLOPT_CAINFO], "/tmp/ca.pem");
  EXPECT_EQ(state.strings[CURLOPT_CAPATH], "/tmp/ca.d");
  EXPECT_EQ(state.longs[CURLOPT_SSL_VERIFYPEER], 1);
  EXPECT_EQ(state.longs[CURLOPT_SSL_VERIFYHOST], 2);
  EXPECT_EQ(state.longs[CURLOPT_FOLLOWLOCATION], 0);
  EXPECT_EQ(state.longs[CURLOPT_HTTP_CONTENT_DECODING], 0);
  EXPECT_EQ(state.longs[CURLOPT_HTTP_VERSION], CURL_HTTP_VERSION_2TLS);
  EXPECT_EQ(state.longs[CURLOPT_NOSIGNAL], 1);
  EXPECT_EQ(state.strings[CURLOPT_PROTOCOLS_STR], "https,http");
  EXPECT_EQ(state.strings[CURLOPT_USERAGENT], "libcurl/7.88.1");

  state = FakeCurl();
  CurlTransfer withoutRoots(api, GeoSettings{});
  EXPECT_EQ(state.strings.count(CURLOPT_CAINFO), 0u) << "libcurl's built-in roots stay";
  EXPECT_EQ(state.strings.count(CURLOPT_CAPATH), 0u);
}

/// A directory that is removed with everything in it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gt-roots-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST_F(CurlTransferTest, SystemRootsComeFromTheHashedDirectoryAloneWhenItHasThem) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // in libcurl's built-in directory; absent without any
    bool hasDirectory;
    bool directoryAlone;  // CAINFO cleared, CAPATH the built-in directory
  };
  const Case cases[] = {
      {"rehashed store",
       {"ca-certificates.crt", "Lab_Root.pem", "5ad8a5d6.0", "b0e59380.0"},
       true,
       true},
      {"one hashed link among other files", {"README", "9c8dfbd4.0"}, true, true},
      {"never rehashed: the bundle alone", {"ca-certificates.crt", "Lab_Root.pem"}, true, false},
      {"names that only look hashed",
       {"ca-certificates.crt", "5ad8a5d6.r0", "5AD8A5D6.0", "5ad8a5d.0", "5ad8a5d6.00",
        "5ad8a5dg.0"},
       true,
       false},
      {"empty directory", {}, true, false},
      {"no such directory", {}, false, false},
  };
  for (const auto& c : cases) {
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    std::filesystem::path directory = scratch.path() / "certs";
    if (c.hasDirectory) std::filesystem::create_directory(directory);
    for (const auto& name : c.files) std::ofstream(directory / name) << "x";
    state = FakeCurl();
    state.builtinCaPath = directory.string();
    CurlTransfer transfer(api, GeoSettings{});
    if (c.directoryAlone) {
      ASSERT_EQ(state.pointers.count(CURLOPT_CAINFO), 1u) << c.what;
      EXPECT_EQ(state.pointers[CURLOPT_CAINFO], nullptr) << c.what << ": no bundle";
      EXPECT_EQ(state.strings[CURLOPT_CAPATH], directory.string()) << c.what;
    } else {
      EXPECT_EQ(state.pointers.count(CURLOPT_CAINFO), 0u)
          << c.what << ": the built-in bundle stays";
      EXPECT_EQ(state.pointers.count(CURLOPT_CAPATH), 0u) << c.what;
    }
  }
}

TEST_F(CurlTransferTest, NamedRootsAndUnknownBuiltInsLeaveTheBuiltInLocationsAsTheyAre) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::ofstream(scratch.path() / "5ad8a5d6.0") << "x";
  struct Case {
    const char* what;
    std::string caFile, caDir;
    std::optional<std::string> builtinDir;
    std::optional<std::string> cainfo, capath;  // as set; absent when left alone
  };
  const std::string hashed = scratch.path().string();
  const Case cases[] = {
      // SSL_CERT_FILE: that file, with libcurl's built-in directory still behind it.
      {"file named", "/tmp/ca.pem", "", hashed, "/tmp/ca.pem", std::nullopt},
      // SSL_CERT_DIR: that directory, with the built-in bundle still behind it.
      {"directory named", "", "/tmp/ca.d", hashed, std::nullopt, "/tmp/ca.d"},
      {"both named", "/tmp/ca.pem", "/tmp/ca.d", hashed, "/tmp/ca.pem", "/tmp/ca.d"},
      {"libcurl without CURLINFO_CAPATH", "", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    state = FakeCurl();
    state.builtinCaPath = c.builtinDir;
    GeoSettings settings;
    settings.caFile = c.caFile;
    settings.caDir = c.caDir;
    CurlTransfer transfer(api, settings);
    EXPECT_EQ(state.pointers.count(CURLOPT_CAINFO), c.cainfo ? 1u : 0u) << c.what;
    EXPECT_EQ(state.pointers.count(CURLOPT_CAPATH), c.capath ? 1u : 0u) << c.what;
    if (c.cainfo) {
      EXPECT_EQ(state.strings[CURLOPT_CAINFO], *c.cainfo) << c.what;
    }
    if (c.capath) {
      EXPECT_EQ(state.strings[CURLOPT_CAPATH], *c.capath) << c.what;
    }
  }
}

// A self-signed certificate for `name` made by the openssl command, or empty.
std::string MakeSelfSigned(const std::filesystem::path& directory, const std::string& name) {
  const std::string file = (directory / (name + ".pem")).string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" +
      name + " -addext basicConstraints=critical,CA:FALSE -keyout '" +
      (directory / (name + ".key")).string() + "' -out '" + file + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return "";
  return file;
}

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Owner = std::unique_ptr<X509, X509Deleter>;

X509Owner ReadCertificate(const std::string& file) {
  std::FILE* in = std::fopen(file.c_str(), "r");
  if (in == nullptr) return nullptr;
  X509Owner certificate(PEM_read_X509(in, nullptr, nullptr, nullptr));
  std::fclose(in);
  return certificate;
}

/// A TLS context as libcurl hands it to the callback: its store already
/// holds the roots libcurl loaded, here `root` alone.
class LoadedContext {
 public:
  explicit LoadedContext(X509* root) : context_(SSL_CTX_new(TLS_client_method())) {
    if (context_ != nullptr && root != nullptr)
      X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), root);
  }
  LoadedContext(const LoadedContext&) = delete;
  LoadedContext& operator=(const LoadedContext&) = delete;
  ~LoadedContext() { SSL_CTX_free(context_); }
  SSL_CTX* get() const { return context_; }

  /// Whether a chain check of `certificate` against the store succeeds.
  bool Trusts(X509* certificate) const {
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    bool ok =
        check != nullptr &&
        X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(context_), certificate, nullptr) == 1 &&
        X509_verify_cert(check) == 1;
    X509_STORE_CTX_free(check);
    return ok;
  }

 private:
  SSL_CTX* context_;
};

/// What libcurl was told of the roots: CAINFO and CAPATH, each as set
/// ("(null)" when cleared), absent when left alone.
std::map<CURLoption, std::string> RootOptions(const FakeCurl& state) {
  std::map<CURLoption, std::string> roots;
  for (CURLoption option : {CURLOPT_CAINFO, CURLOPT_CAPATH}) {
    if (state.pointers.count(option) == 0) continue;
    auto text = state.strings.find(option);
    roots[option] = text == state.strings.end() ? "(null)" : text->second;
  }
  return roots;
}

// The error queue as OpenSSL's next reader would find it.
std::pair<unsigned long, unsigned long> ErrorQueueEnds() {
  return {ERR_peek_error(), ERR_peek_last_error()};
}

class ServiceCertificateTest : public CurlTransferTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    service = MakeSelfSigned(scratch.path(), "localhost");
    root = MakeSelfSigned(scratch.path(), "some-root.test");
    ASSERT_FALSE(service.empty() || root.empty()) << "the openssl command made no certificate";
    serviceCert = ReadCertificate(service);
    rootCert = ReadCertificate(root);
    ASSERT_TRUE(serviceCert && rootCert);
    hashedDir = scratch.path() / "hashed";
    std::filesystem::create_directory(hashedDir);
    std::ofstream(hashedDir / "5ad8a5d6.0") << "x";
  }
  ~ServiceCertificateTest() override { ERR_clear_error(); }

  ScratchDirectory scratch;
  std::string service, root;
  X509Owner serviceCert, rootCert;
  std::filesystem::path hashedDir;
};

TEST_F(ServiceCertificateTest, IsTrustedBesideTheRootsOfEveryTrustChoice) {
  struct Case {
    const char* what;
    std::string caFile, caDir;
    std::optional<std::string> builtinDir;
  };
  const std::filesystem::path unhashed = scratch.path() / "unhashed";
  std::filesystem::create_directory(unhashed);
  const Case cases[] = {
      {"system store, the hashed directory alone", "", "", hashedDir.string()},
      {"system store, libcurl's built-in bundle", "", "", unhashed.string()},
      {"libcurl without CURLINFO_CAPATH", "", "", std::nullopt},
      {"SSL_CERT_FILE", root, "", hashedDir.string()},
      {"SSL_CERT_DIR", "", hashedDir.string(), hashedDir.string()},
      {"both", root, hashedDir.string(), hashedDir.string()},
  };
  for (const auto& c : cases) {
    GeoSettings settings;
    settings.caFile = c.caFile;
    settings.caDir = c.caDir;
    state = FakeCurl();
    state.builtinCaPath = c.builtinDir;
    CurlTransfer without(api, settings);
    const auto rootsWithout = RootOptions(state);
    EXPECT_EQ(state.onSslContext, nullptr) << c.what;

    settings.serviceCertificate = service;
    state = FakeCurl();
    state.builtinCaPath = c.builtinDir;
    CurlTransfer with(api, settings);
    EXPECT_EQ(RootOptions(state), rootsWithout) << c.what << ": the roots are the same";
    EXPECT_EQ(with.sampleRoot(), without.sampleRoot()) << c.what;
    ASSERT_NE(with.serviceCertificate(), nullptr) << c.what;
    EXPECT_EQ(with.serviceCertificate()->count(), 1u) << c.what;
    ASSERT_NE(state.onSslContext, nullptr) << c.what;

    LoadedContext context(rootCert.get());
    ASSERT_NE(context.get(), nullptr);
    EXPECT_FALSE(context.Trusts(serviceCert.get())) << c.what;
    EXPECT_EQ(state.onSslContext(reinterpret_cast<CURL*>(&easyHandle), context.get(),
                                 state.pointers[CURLOPT_SSL_CTX_DATA]),
              CURLE_OK)
        << c.what;
    EXPECT_TRUE(context.Trusts(serviceCert.get())) << c.what << ": the certificate is added";
    EXPECT_TRUE(context.Trusts(rootCert.get())) << c.what << ": the roots stay";
  }
}

TEST_F(ServiceCertificateTest, LeavesOpenSslErrorsAsTheyWere) {
  // libcurl words its failures from this queue; a stale entry would change them.
  ERR_raise(ERR_LIB_USER, 42);
  const auto before = ErrorQueueEnds();
  GeoSettings settings;
  settings.serviceCertificate = (scratch.path() / "missing.pem").string();
  CurlTransfer missing(api, settings);
  EXPECT_EQ(ErrorQueueEnds(), before) << "after reading a missing file";

  settings.serviceCertificate = service;
  CurlTransfer transfer(api, settings);
  EXPECT_EQ(ErrorQueueEnds(), before) << "after reading the file to its end";
  ASSERT_NE(state.onSslContext, nullptr);
  LoadedContext context(rootCert.get());
  // Twice: a store that libcurl keeps between connections already holds it.
  for (int connection = 0; connection < 2; ++connection) {
    state.onSslContext(reinterpret_cast<CURL*>(&easyHandle), context.get(),
                       state.pointers[CURLOPT_SSL_CTX_DATA]);
    EXPECT_EQ(ErrorQueueEnds(), before) << "after connection " << connection;
  }
  EXPECT_TRUE(context.Trusts(serviceCert.get()));
}

TEST_F(ServiceCertificateTest, EveryCertificateOfTheFileIsTrusted) {
  const std::string both = (scratch.path() / "both.pem").string();
  {
    std::ofstream out(both);
    out << std::ifstream(service).rdbuf() << std::ifstream(root).rdbuf() << "trailing words\n";
  }
  GeoSettings settings;
  settings.serviceCertificate = both;
  CurlTransfer transfer(api, settings);
  ASSERT_NE(transfer.serviceCertificate(), nullptr);
  EXPECT_EQ(transfer.serviceCertificate()->count(), 2u);
  LoadedContext empty(nullptr);
  state.onSslContext(reinterpret_cast<CURL*>(&easyHandle), empty.get(),
                     state.pointers[CURLOPT_SSL_CTX_DATA]);
  EXPECT_TRUE(empty.Trusts(serviceCert.get()));
  EXPECT_TRUE(empty.Trusts(rootCert.get()));
}

TEST_F(ServiceCertificateTest, NoCertificateToReadOrAnotherTlsLibraryAddsNothing) {
  const std::filesystem::path empty = scratch.path() / "empty.pem";
  const std::filesystem::path notPem = scratch.path() / "not.pem";
  std::ofstream(empty).flush();
  std::ofstream(notPem) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
                           "-----END CERTIFICATE-----\n";
  struct Case {
    const char* what;
    std::string file;
    std::string sslVersion;
  };
  const Case cases[] = {
      {"none named", "", "OpenSSL/3.0.19"},
      {"missing file", (scratch.path() / "missing.pem").string(), "OpenSSL/3.0.19"},
      {"a directory in its place", scratch.path().string(), "OpenSSL/3.0.19"},
      {"empty file", empty.string(), "OpenSSL/3.0.19"},
      {"no certificate in it", notPem.string(), "OpenSSL/3.0.19"},
      {"a private key alone", (scratch.path() / "localhost.key").string(), "OpenSSL/3.0.19"},
      {"GnuTLS", service, "GnuTLS/3.7.9"},
      {"OpenSSL 1.1", service, "OpenSSL/1.1.1w"},
      {"wolfSSL", service, "wolfSSL/5.5.4"},
      {"no TLS library", service, ""},
  };
  for (const auto& c : cases) {
    GeoSettings settings;
    state = FakeCurl();
    state.builtinCaPath = hashedDir.string();
    state.sslVersion = c.sslVersion;
    CurlTransfer without(api, settings);
    const auto rootsWithout = RootOptions(state);

    settings.serviceCertificate = c.file;
    state = FakeCurl();
    state.builtinCaPath = hashedDir.string();
    state.sslVersion = c.sslVersion;
    CurlTransfer transfer(api, settings);
    EXPECT_EQ(transfer.setUpError(), "") << c.what;
    EXPECT_EQ(transfer.serviceCertificate(), nullptr) << c.what;
    EXPECT_EQ(state.onSslContext, nullptr) << c.what;
    EXPECT_EQ(state.pointers.count(CURLOPT_SSL_CTX_DATA), 0u) << c.what;
    EXPECT_EQ(RootOptions(state), rootsWithout) << c.what;
  }
}

TEST(GeoSettingsTest, ServiceAndItsCertificateAreTheBuildsAndTheRootsTheEnvironments) {
  const std::map<std::string, std::string> variables = {{"SSL_CERT_FILE", "/tmp/ca.pem"},
                                                        {"SSL_CERT_DIR", ""}};
  GeoSettings settings = GeoSettingsFromEnvironment([&](const char* name) {
    auto found = variables.find(name);
    return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
  });
  EXPECT_EQ(settings.serviceBase, BUILD_SERVICE_BASE);
  EXPECT_EQ(settings.serviceCertificate, BUILD_SERVICE_CERT);
  EXPECT_EQ(settings.caFile, "/tmp/ca.pem");
  EXPECT_EQ(settings.caDir, "") << "an empty variable names nothing";
}

TEST_F(CurlTransferTest, ProxyAppliesToHttpsOnlyAndRefererFollowsTheRequest) {
  GeoSettings settings;
  settings.proxy = {"http://proxy.test:3128", "direct.test"};
  CurlTransfer transfer(api, settings);
  state.service = {{milliseconds(0), Step::kEnd, ""}};
  Run(transfer, "https://geo.test/ip/1", "https://geo.test/ip/0");
  EXPECT_EQ(state.strings[CURLOPT_URL], "https://geo.test/ip/1");
  EXPECT_EQ(state.strings[CURLOPT_PROXY], "http://proxy.test:3128");
  EXPECT_EQ(state.strings[CURLOPT_NOPROXY], "direct.test");
  EXPECT_EQ(state.strings[CURLOPT_REFERER], "https://geo.test/ip/0");
  Run(transfer, "http://plain.test/x");
  EXPECT_EQ(state.strings[CURLOPT_PROXY], "") << "\"\" means direct, not the environment";
  EXPECT_EQ(state.strings[CURLOPT_NOPROXY], "direct.test");
  EXPECT_EQ(state.strings.count(CURLOPT_REFERER), 0u);
  // Nothing points at a finished transfer's frame.
  EXPECT_EQ(state.pointers[CURLOPT_HEADERDATA], nullptr);
  EXPECT_EQ(state.pointers[CURLOPT_WRITEDATA], nullptr);
  EXPECT_EQ(state.pointers[CURLOPT_DEBUGDATA], nullptr);
}

TEST_F(CurlTransferTest, PostCarriesItsBodyAndTypeAndTheNextRequestIsAGetAgain) {
  CurlTransfer transfer(api, GeoSettings{});
  state.service = {{milliseconds(0), Step::kEnd, ""}};
  TransferRequest post{"https://geo.test/map?standalone=1", std::nullopt,
                       Clock::now() + std::chrono::seconds(10), std::string("1  : a\0b", 8),
                       "text/plain; charset=utf-8"};
  transfer.Run(post, sink);
  state.next = 0;
  Run(transfer, "https://geo.test/ip/1");
  ASSERT_EQ(state.starts.size(), 2u);
  const TransferStart& first = state.starts[0];
  EXPECT_EQ(first.httpGet, 0);
  EXPECT_EQ(first.postBody, std::string("1  : a\0b", 8)) << "sized, not read to a NUL";
  std::vector<std::string> postHeaders = RequestHeaderLines();
  postHeaders.emplace_back("Content-Type: text/plain; charset=utf-8");
  postHeaders.emplace_back("Expect:");
  EXPECT_EQ(first.headers, postHeaders);
  const TransferStart& second = state.starts[1];
  EXPECT_EQ(second.httpGet, 1);
  EXPECT_EQ(second.postBody, std::nullopt);
  EXPECT_EQ(second.headers, RequestHeaderLines());
  EXPECT_EQ(state.pointers[CURLOPT_POSTFIELDS], nullptr) << "nothing points at the POST's body";
}

std::vector<Step> Answer(milliseconds bodyEvery, int chunks) {
  std::vector<Step> steps = {{milliseconds(0), Step::kHeader, "HTTP/1.1 200 OK\r\n"},
                             {milliseconds(0), Step::kHeader, "\r\n"}};
  for (int i = 1; i <= chunks; ++i) steps.push_back({bodyEvery * i, Step::kBody, "x"});
  steps.push_back({bodyEvery * chunks, Step::kEnd, ""});
  return steps;
}

TEST_F(CurlTransferTest, BytesKeepASlowAnswerAliveUntilTheDeadline) {
  GeoSettings settings;
  settings.limits.stall = milliseconds(150);
  CurlTransfer transfer(api, settings);
  struct Case {
    const char* what;
    std::vector<Step> service;
    milliseconds deadline;
    TransferEnd end;
    milliseconds least, most;  // how long the transfer took
  };
  const Case cases[] = {
      // A chunk every 100 ms for 600 ms, four times the stall limit.
      {"steady", Answer(milliseconds(100), 6), milliseconds(2000), TransferEnd::kComplete,
       milliseconds(550), milliseconds(1000)},
      {"silent",
       {},
       milliseconds(2000),
       TransferEnd::kStalled,
       milliseconds(150),
       milliseconds(500)},
      {"gap in the body", Answer(milliseconds(300), 2), milliseconds(2000), TransferEnd::kStalled,
       milliseconds(150), milliseconds(500)},
      {"steady past the deadline", Answer(milliseconds(100), 20), milliseconds(450),
       TransferEnd::kPastDeadline, milliseconds(450), milliseconds(800)},
  };
  for (const auto& c : cases) {
    state.service = c.service;
    sink = RecordingSink();
    auto start = Clock::now();
    TransferResult result = Run(transfer, "https://geo.test/ip/1", std::nullopt, c.deadline);
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_EQ(result.end, c.end) << c.what << ": " << result.cause;
    EXPECT_GE(took, c.least) << c.what;
    EXPECT_LE(took, c.most) << c.what;
  }
}

TEST_F(CurlTransferTest, AnswerReachesTheSinkWhichMayStopIt) {
  CurlTransfer transfer(api, GeoSettings{});
  state.service = Answer(milliseconds(0), 3);
  TransferResult whole = Run(transfer, "https://geo.test/ip/1");
  EXPECT_EQ(whole.end, TransferEnd::kComplete);
  EXPECT_EQ(sink.headers, (std::vector<std::string>{"HTTP/1.1 200 OK\r\n", "\r\n"}));
  EXPECT_EQ(sink.body, "xxx");

  sink = RecordingSink();
  sink.stopAfter = 1;
  TransferResult stopped = Run(transfer, "https://geo.test/ip/1");
  EXPECT_EQ(stopped.end, TransferEnd::kStoppedByAnswer);
  EXPECT_EQ(sink.body, "xx");

  sink = RecordingSink();
  state.service = {{milliseconds(0), Step::kEnd, ""}};
  TransferResult nothing = Run(transfer, "https://geo.test/ip/1");
  EXPECT_EQ(nothing.end, TransferEnd::kFailed);
  EXPECT_EQ(nothing.cause, "fake failure");
}

/// A TCP listener on 127.0.0.1, on a port of the kernel's choice.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (!fd_.valid() || bind(fd_.get(), reinterpret_cast<sockaddr*>(&address_), length) != 0 ||
        listen(fd_.get(), 16) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      fd_.reset();
    }
  }
  bool valid() const { return fd_.valid(); }
  const sockaddr_in& address() const { return address_; }
  std::string base() const {
    return "https://127.0.0.1:" + std::to_string(ntohs(address_.sin_port));
  }

  /// The next connection, or an invalid one if none comes soon.
  UniqueFd Accept() const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return UniqueFd();
    return UniqueFd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  UniqueFd fd_;
  sockaddr_in address_{};
};

curl_sockaddr CurlAddress(const sockaddr_in& address) {
  curl_sockaddr curlAddress{};
  curlAddress.family = AF_INET;
  curlAddress.socktype = SOCK_STREAM;
  curlAddress.protocol = IPPROTO_TCP;
  curlAddress.addrlen = sizeof(sockaddr_in);
  static_assert(sizeof curlAddress.addr >= sizeof(sockaddr_in));
  std::memcpy(&curlAddress.addr, &address, sizeof address);
  return curlAddress;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

TEST_F(CurlTransferTest, FirstRequestUsesTheConnectionOpenedAheadAndLaterOnesTheirOwn) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.valid());
  GeoSettings settings;
  settings.serviceBase = listener.base();
  std::shared_ptr<ConnectAhead> ahead = ConnectAhead::Start(settings);
  ASSERT_NE(ahead, nullptr);
  CurlTransfer transfer(api, settings, ahead);
  ahead.reset();  // the transfer's alone
  state.connectTo = CurlAddress(listener.address());
  state.service = Answer(milliseconds(0), 1);
  EXPECT_EQ(Run(transfer, settings.serviceBase + "/ip/1").end, TransferEnd::kComplete);
  ASSERT_EQ(state.starts.size(), 1u);
  const TransferStart& first = state.starts[0];
  EXPECT_NE(first.openSocketData, nullptr);
  EXPECT_NE(first.socketOptionsData, nullptr);
  EXPECT_EQ(
      first.resolve,
      (std::vector<std::string>{"+127.0.0.1:" + std::to_string(ntohs(listener.address().sin_port)) +
                                ":127.0.0.1"}));
  ASSERT_TRUE(first.connectPlayed);
  ASSERT_NE(first.fd, CURL_SOCKET_BAD);
  EXPECT_EQ(first.socketOptions, CURL_SOCKOPT_ALREADY_CONNECTED);
  ASSERT_TRUE(first.peer) << "handed an unconnected socket";
  EXPECT_TRUE(SameAddress(*first.peer, listener.address()));
  // The service has that very connection.
  UniqueFd accepted = listener.Accept();
  ASSERT_TRUE(accepted.valid());
  sockaddr_in acceptedPeer{};
  socklen_t length = sizeof acceptedPeer;
  ASSERT_EQ(getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&acceptedPeer), &length), 0);
  ASSERT_TRUE(first.local);
  EXPECT_TRUE(SameAddress(acceptedPeer, *first.local));
  // Nothing points at the finished transfer's frame, nor at its entry.
  EXPECT_EQ(state.pointers[CURLOPT_RESOLVE], nullptr);
  EXPECT_EQ(state.pointers[CURLOPT_OPENSOCKETDATA], nullptr);
  EXPECT_EQ(state.pointers[CURLOPT_SOCKOPTDATA], nullptr);

  sink = RecordingSink();
  EXPECT_EQ(Run(transfer, settings.serviceBase + "/ip/2").end, TransferEnd::kComplete);
  ASSERT_EQ(state.starts.size(), 2u);
  const TransferStart& second = state.starts[1];
  EXPECT_EQ(second.resolve, std::vector<std::string>{}) << "the DNS cache has it already";
  ASSERT_TRUE(second.connectPlayed);
  ASSERT_NE(second.fd, CURL_SOCKET_BAD);
  EXPECT_EQ(second.socketType, SOCK_STREAM);
  EXPECT_FALSE(second.peer) << "a fresh socket is libcurl's to connect";
  EXPECT_EQ(second.socketOptions, CURL_SOCKOPT_OK);
}

TEST_F(CurlTransferTest, ConnectionOpenedAheadToAnotherAddressIsClosedUnused) {
  LoopbackListener listener;
  LoopbackListener elsewhere;
  ASSERT_TRUE(listener.valid() && elsewhere.valid());
  GeoSettings settings;
  settings.serviceBase = listener.base();
  CurlTransfer transfer(api, settings, ConnectAhead::Start(settings));
  UniqueFd accepted = listener.Accept();
  ASSERT_TRUE(accepted.valid());
  pollfd quiet{accepted.get(), POLLIN, 0};
  ASSERT_EQ(poll(&quiet, 1, 0), 0) << "closed before the request";

  state.connectTo = CurlAddress(elsewhere.address());
  state.service = Answer(milliseconds(0), 1);
  EXPECT_EQ(Run(transfer, settings.serviceBase + "/ip/1").end, TransferEnd::kComplete);
  ASSERT_EQ(state.starts.size(), 1u);
  const TransferStart& first = state.starts[0];
  ASSERT_TRUE(first.connectPlayed);
  ASSERT_NE(first.fd, CURL_SOCKET_BAD);
  EXPECT_EQ(first.socketType, SOCK_STREAM);
  EXPECT_FALSE(first.peer) << "handed the connection to another address";
  EXPECT_EQ(first.socketOptions, CURL_SOCKOPT_OK);

  // The unused connection ends with the request.
  pollfd closed{accepted.get(), POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, 5000), 1) << "still open";
  char byte = 0;
  EXPECT_EQ(read(accepted.get(), &byte, 1), 0) << "an end, not bytes";
}

}  // namespace
}  // namespace geotrace
