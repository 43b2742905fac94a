// The TLS library's first use ahead, run on the real libcurl: it copes with
// any certificate file it is given, and stays out of a TLS library that is
// not OpenSSL 3. Mainly there to run the code under the sanitizers.

#include "cmd/main/geo/tls_warm_up.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "cmd/main/geo/curl_library.h"

namespace geotrace {
namespace {

namespace fs = std::filesystem;

/// A directory that is removed with everything in it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "gt-warm-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A self-signed certificate made for the test, else one of the system's.
std::string MakeCertificate(const fs::path& directory) {
  const fs::path file = directory / "root.pem";
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -subj /CN=warm-up.test -days 1 -keyout '" +
      (directory / "key.pem").string() + "' -out '" + file.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0 && fs::file_size(file) > 0) return file.string();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/etc/ssl/certs", error)) {
    if (entry.path().extension() == ".pem") return entry.path().string();
  }
  return "";
}

/// Whether `file` is opened while `action` runs.
template <typename F>
bool Opens(const std::string& file, F action) {
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  EXPECT_TRUE(watch.valid());
  EXPECT_GE(inotify_add_watch(watch.get(), file.c_str(), IN_OPEN), 0) << file;
  action();
  alignas(inotify_event) char events[4096];
  return read(watch.get(), events, sizeof events) > 0;
}

const CurlApi& RealCurl() {
  static const CurlApi* curl = [] {
    Result<const CurlApi*> loaded = LoadCurl("libcurl.so.4");
    EXPECT_FALSE(loaded.error) << loaded.error.message();
    if (loaded.error || loaded.value->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return static_cast<const CurlApi*>(nullptr);
    return loaded.value;
  }();
  if (curl == nullptr) std::abort();
  return *curl;
}

TEST(WarmUpTlsTest, ReadsAnyCertificateFileWithoutHarm) {
  const CurlApi& curl = RealCurl();
  const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  if (info->ssl_version == nullptr ||
      std::string_view(info->ssl_version).substr(0, 10) != "OpenSSL/3.")
    GTEST_SKIP() << "libcurl's TLS library: " << (info->ssl_version ? info->ssl_version : "none");
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string empty = (scratch.path() / "empty.pem").string();
  const std::string notPem = (scratch.path() / "not.pem").string();
  std::ofstream(empty).flush();
  std::ofstream(notPem) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
                           "-----END CERTIFICATE-----\n\x01\x02 and some bytes\n";
  const std::string root = MakeCertificate(scratch.path());
  ASSERT_FALSE(root.empty()) << "no certificate to read";

  WarmUpTls(curl, nullptr);
  WarmUpTls(curl, "");
  WarmUpTls(curl, (scratch.path() / "missing.pem").c_str());
  WarmUpTls(curl, scratch.path().c_str());  // a directory
  for (const std::string& file : {empty, notPem, root}) {
    EXPECT_TRUE(Opens(file, [&] { WarmUpTls(curl, file.c_str()); })) << file << " was not read";
  }
  // Twice in a row, as a second client in one process would.
  WarmUpTls(curl, root.c_str());
}

const char* fakeSslVersion = nullptr;

curl_version_info_data* OtherTlsLibrary(CURLversion) {
  static curl_version_info_data info{};
  info.version = "7.88.1";
  info.ssl_version = fakeSslVersion;
  return &info;
}

TEST(WarmUpTlsTest, LeavesOtherTlsLibrariesAlone) {
  CurlApi other = RealCurl();
  other.version_info = OtherTlsLibrary;
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string root = MakeCertificate(scratch.path());
  ASSERT_FALSE(root.empty()) << "no certificate to read";
  for (const char* version : {"GnuTLS/3.7.9", "OpenSSL/1.1.1w", "wolfSSL/5.5.4", "OpenSSL/30", "",
                              static_cast<const char*>(nullptr)}) {
    fakeSslVersion = version;
    EXPECT_FALSE(Opens(root, [&] { WarmUpTls(other, root.c_str()); }))
        << (version ? version : "no TLS library") << ": the certificate was read";
  }
  fakeSslVersion = nullptr;
  other.version_info = [](CURLversion) { return static_cast<curl_version_info_data*>(nullptr); };
  EXPECT_FALSE(Opens(root, [&] { WarmUpTls(other, root.c_str()); })) << "no version information";
}

}  // namespace
}  // namespace geotrace
