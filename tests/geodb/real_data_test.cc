// Lookups of well-known public addresses in the real open data, fetched into
// GEODB_REAL_DATA when it is not there yet.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "geodb/database.h"

namespace geodb {
namespace {

// The build's directory, or another one named in the environment.
const std::string kDir = std::getenv("GEODB_REAL_DATA_DIR") != nullptr
                             ? std::getenv("GEODB_REAL_DATA_DIR")
                             : GEODB_REAL_DATA;

// The database is loaded once for the suite and shared through the static members. Suite set-up
// only records what happened, in skipReason_ or fetchError_, and SetUp turns that into a skip or a
// failure for each test.
class RealData : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // VERSIONS alone decides whether to fetch: a directory that has it is loaded as it stands.
    if (!std::filesystem::exists(kDir + "/VERSIONS")) {
      std::string command = std::string(GEODB_FETCH_SCRIPT) + " '" + kDir + "'";
      int status = std::system(command.c_str());
      // std::system returns a wait status, not the exit code: on Linux a script ending with 3
      // yields 768, from which WEXITSTATUS takes 3. A script killed by a signal becomes -1 and so
      // counts as a failed fetch.
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (code == 3) {
        skipReason_ = "no real data in " + kDir +
                      " and none can be fetched: the registry cannot be reached "
                      "(fetch-geodata.sh exit status 3)";
        return;
      }
      if (code != 0) {
        fetchError_ = command + " failed with exit status " + std::to_string(code);
        return;
      }
    }
    auto start = std::chrono::steady_clock::now();
    geotrace::Result<std::shared_ptr<const Database>> loaded =
        Database::Load({.data = {kDir + "/dbip-city-ipv4.mmdb", kDir + "/dbip-city-ipv6.mmdb",
                                 kDir + "/asn-ipv4.csv", kDir + "/asn-ipv6.csv"}});
    loadSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (loaded.error) fetchError_ = loaded.error.message();
    db_ = loaded.value;
  }
  static void TearDownTestSuite() { db_.reset(); }

  void SetUp() override {
    // This comes first because db_ is also null when the fetch was skipped, so the assertions
    // below would report a failure instead.
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_EQ(fetchError_, "");
    ASSERT_NE(db_, nullptr);
  }

  // A miss is recorded but does not end the test, so the caller's field checks still run on
  // whatever location came back.
  static Location found(std::string_view text) {
    Answer answer = db_->Lookup(ParseAddress(text).value);
    EXPECT_EQ(answer.outcome, Outcome::kFound) << text << ": " << answer.message;
    return answer.location;
  }

  static inline std::shared_ptr<const Database> db_;
  static inline std::string skipReason_, fetchError_;
  static inline double loadSeconds_ = 0;
};

TEST_F(RealData, WellKnownAddresses) {
  std::cout << "loaded in " << loadSeconds_ << " s: " << db_->Describe() << "\n";
  Location google = found("8.8.8.8");
  EXPECT_EQ(google.country, "United States");
  EXPECT_EQ(google.city, "Mountain View");
  EXPECT_EQ(google.prov, "California");
  EXPECT_EQ(google.asNumber, "15169");
  EXPECT_EQ(google.isp, "Google LLC");
  Location cloudflare = found("1.1.1.1");
  EXPECT_EQ(cloudflare.asNumber, "13335");
  EXPECT_EQ(cloudflare.isp, "Cloudflare, Inc.");
  // Quad9's resolver and Deutsche Telekom's address space.
  EXPECT_EQ(found("9.9.9.9").asNumber, "19281");
  Location telekom = found("80.156.0.1");
  EXPECT_EQ(telekom.country, "Germany");
  EXPECT_EQ(telekom.asNumber, "3320");
  Location googleV6 = found("2001:4860:4860::8888");
  EXPECT_EQ(googleV6.asNumber, "15169");
  EXPECT_FALSE(googleV6.country.empty());
}

TEST_F(RealData, SpecialPurposeStaysSpecial) {
  // Private, loopback, documentation and link-local addresses, in both families: loading real data
  // must not turn them into ordinary finds.
  for (std::string address : {"10.0.0.1", "192.168.1.1", "127.0.0.1", "192.0.2.1", "fe80::1"}) {
    EXPECT_EQ(db_->Lookup(ParseAddress(address).value).outcome, Outcome::kSpecialPurpose)
        << address;
  }
}

}  // namespace
}  // namespace geodb
