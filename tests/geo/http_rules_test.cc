#include "cmd/main/geo/http_rules.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <optional>
#include <string>

#include "cmd/main/geo/curl_library.h"
#include "cmd/main/geo/settings.h"

namespace geotrace {
namespace {

std::string Gzip(const std::string& plain) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

struct Decoded {
  std::string body;
  std::string error;  // first failure of Feed or Finish, empty on success
};

Decoded DecodeInChunks(const std::string& input, std::size_t chunk,
                       std::size_t cap = kDefaultMaxBodyBytes) {
  GzipDecoder decoder;
  Decoded result;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    if (Error error = decoder.Feed(std::string_view(input).substr(at, chunk), result.body, cap);
        error) {
      result.error = error.message();
      return result;
    }
  }
  if (Error error = decoder.Finish(); error) result.error = error.message();
  return result;
}

TEST(ProxySettingsTest, UpperCaseWinsWhenNonEmptyAndPlainHttpIsIgnored) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxySettings expected;
  };
  const Case cases[] = {
      {{}, {"", ""}},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       {"http://upper:1", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, {"http://lower:2", ""}},
      {{{"https_proxy", "http://lower:2"}}, {"http://lower:2", ""}},
      {{{"HTTP_PROXY", "http://plain:3"},
        {"http_proxy", "http://plain:4"},
        {"ALL_PROXY", "http://all:5"}},
       {"", ""}},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "upper.example"}, {"no_proxy", "lower.example"}},
       {"p:1", "upper.example"}},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ""}, {"no_proxy", "lower.example"}},
       {"p:1", "lower.example"}},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ChooseProxySettings(env), c.expected) << "proxy " << c.expected.proxy;
  }
}

TEST(StripProxyCredentialsTest, RemovesUserInformationInEveryForm) {
  struct Case {
    std::string text;
    std::string proxy;
    std::string expected;
  };
  const Case cases[] = {
      {"Failed to connect to http://al:s3cret@proxy.test:3128", "http://al:s3cret@proxy.test:3128",
       "Failed to connect to http://proxy.test:3128"},
      {"auth al:s3cret@proxy rejected, password s3cret", "http://al:s3cret@proxy:1",
       "auth proxy rejected, password xxxxx"},
      {"user p@ss: p@ss", "http://u:p%40ss@proxy:1", "user xxxxx: xxxxx"},
      {"no credentials here", "http://proxy.test:3128", "no credentials here"},
      {"tok@proxy", "tok@proxy:8080", "proxy"},
      {"Could not resolve proxy: proxy", "http://u:o@proxy:1", "Could not resolve proxy: proxy"},
      {"unrelated text", "", "unrelated text"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StripProxyCredentials(c.text, c.proxy), c.expected) << c.proxy;
}

TEST(RedirectRulesTest, OnlyTheFiveRedirectStatusesAreFollowed) {
  struct Case {
    long status;
    bool hasLocation;
    RedirectStep expected;
  };
  const Case cases[] = {
      {301, true, RedirectStep::kFollow},
      {302, true, RedirectStep::kFollow},
      {303, true, RedirectStep::kFollow},
      {307, true, RedirectStep::kFollow},
      {308, true, RedirectStep::kFollow},
      {301, false, RedirectStep::kMissingLocation},
      {302, false, RedirectStep::kMissingLocation},
      {303, false, RedirectStep::kMissingLocation},
      {307, false, RedirectStep::kFinal},
      {308, false, RedirectStep::kFinal},
      {300, true, RedirectStep::kFinal},
      {304, true, RedirectStep::kFinal},
      {305, true, RedirectStep::kFinal},
      {306, true, RedirectStep::kFinal},
      {200, true, RedirectStep::kFinal},
      {404, true, RedirectStep::kFinal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideRedirect(c.status, c.hasLocation), c.expected)
        << c.status << " " << c.hasLocation;
  }
  std::string cause = MissingLocationCause(303);
  EXPECT_NE(cause.find("303"), std::string::npos) << cause;
  EXPECT_NE(cause.find("Location"), std::string::npos) << cause;
}

TEST(RedirectRulesTest, LocationResolvesAgainstTheAddressJustRequested) {
  struct Case {
    std::string location;
    std::string expected;
  };
  const std::string base = "https://geo.test/ip/1.2.3.4";
  Result<const CurlApi*> loaded = LoadCurl("libcurl.so.4");
  ASSERT_FALSE(loaded.error) << loaded.error.message();
  const CurlApi& curl = *loaded.value;
  const Case cases[] = {
      {"5.6.7.8", "https://geo.test/ip/5.6.7.8"},
      {"/v2/ip/1.2.3.4", "https://geo.test/v2/ip/1.2.3.4"},
      {"../x", "https://geo.test/x"},
      {"?q=1", "https://geo.test/ip/1.2.3.4?q=1"},
      {"//other.test/y", "https://other.test/y"},
      {"http://plain.test:8080/z", "http://plain.test:8080/z"},
      {"https://geo.test/a b", "https://geo.test/a%20b"},
  };
  for (const auto& c : cases) {
    auto resolved = ResolveLocation(curl, base, c.location);
    ASSERT_FALSE(resolved.error) << c.location << ": " << resolved.error.message();
    EXPECT_EQ(resolved.value, c.expected) << c.location;
  }
  auto bad = ResolveLocation(curl, base, "https://[::1");
  EXPECT_TRUE(bad.error);
}

TEST(RedirectRulesTest, RefererIsDroppedOnlyFromHttpsDownToHttp) {
  struct Case {
    std::string previous;
    std::string next;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://a.test/ip/1", "https://b.test/x", "https://a.test/ip/1"},
      {"https://a.test/ip/1", "http://b.test/x", std::nullopt},
      {"HTTPS://a.test/ip/1", "HTTP://b.test/x", std::nullopt},
      {"http://a.test/ip/1", "http://b.test/x", "http://a.test/ip/1"},
      {"http://a.test/ip/1", "https://b.test/x", "http://a.test/ip/1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RefererFor(c.previous, c.next), c.expected) << c.previous << " " << c.next;
}

TEST(SummaryTest, FieldsArePrintedUnchangedInTheirPlaces) {
  struct Case {
    geoData data;
    std::string expected;
  };
  geoData full;
  full.Country = "Japan";
  full.City = "Tokyo";
  full.Isp = "Example Net";
  full.AsNumber = "64500";
  full.Continent = "Asia";
  full.Prov = "Kanto";
  geoData commas;
  commas.Country = "Korea, Republic of";
  commas.City = "Seoul, Jung-gu";
  const Case cases[] = {
      {geoData{}, ", ,   as"},
      {full, "Japan, Tokyo, Example Net  as64500"},
      {commas, "Korea, Republic of, Seoul, Jung-gu,   as"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGeoSummary(c.data), c.expected);
}

TEST(FailureTextTest, AddressIsQuotedWithEscapes) {
  EXPECT_EQ(RequestFailure("https://geo.test/ip/1.2.3.4", "Could not resolve host: geo.test"),
            "Get \"https://geo.test/ip/1.2.3.4\": Could not resolve host: geo.test");
  EXPECT_EQ(RequestFailure("/a\"b\\c\r\n", "x"), "Get \"/a\\\"b\\\\c\\x0d\\x0a\": x");
}

TEST(BodyCapTest, CapIsInclusive) {
  std::string body(10, 'x');
  EXPECT_TRUE(AppendCapped(body, "12345", 15));
  EXPECT_EQ(body.size(), 15u);
  EXPECT_FALSE(AppendCapped(body, "1", 15));
  EXPECT_EQ(body.size(), 15u);
  EXPECT_TRUE(AppendCapped(body, "", 15));
}

TEST(GzipDecoderTest, DecodesWholeAndChunkedStreams) {
  std::string json = R"({"data":{"country":"Japan"}})";
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "{\"n\":" + std::to_string(i) + "},";
  const std::string inputs[] = {"", json, large};
  for (const auto& plain : inputs) {
    std::string packed = Gzip(plain);
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, packed.size() + 1}) {
      Decoded decoded = DecodeInChunks(packed, chunk);
      EXPECT_EQ(decoded.error, "") << plain.size() << " bytes in chunks of " << chunk;
      EXPECT_EQ(decoded.body, plain) << plain.size() << " bytes in chunks of " << chunk;
    }
  }
  Decoded twoMembers = DecodeInChunks(Gzip("abc") + Gzip("def"), 3);
  EXPECT_EQ(twoMembers.error, "");
  EXPECT_EQ(twoMembers.body, "abcdef");
  EXPECT_EQ(DecodeInChunks("", 1).error, "") << "an empty encoded body is an empty body";
}

TEST(GzipDecoderTest, EveryTruncationIsRefused) {
  std::string packed = Gzip(R"({"data":{"country":"Japan","city":"Tokyo"}})");
  for (std::size_t length = 1; length < packed.size(); ++length) {
    Decoded decoded = DecodeInChunks(packed.substr(0, length), 5);
    EXPECT_NE(decoded.error, "") << "truncated to " << length << " of " << packed.size();
  }
}

TEST(GzipDecoderTest, CorruptDataIsRefused) {
  std::string packed = Gzip(R"({"data":{"country":"Japan","city":"Tokyo","isp":"Example"}})");
  std::string badCrc = packed;
  badCrc[badCrc.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
  std::string badHeader = packed;
  badHeader[0] = 'x';
  std::string badBody = packed;
  badBody[12] ^= 0xff;
  const std::string inputs[] = {badCrc, badHeader, badBody, "plain text, not gzip",
                                packed + "trailing"};
  for (const auto& input : inputs) {
    Decoded decoded = DecodeInChunks(input, 4);
    EXPECT_NE(decoded.error, "") << "decoded to " << decoded.body;
  }
}

TEST(GzipDecoderTest, DecodedSizeIsCapped) {
  std::string plain(5000, 'a');
  Decoded exact = DecodeInChunks(Gzip(plain), 64, 5000);
  EXPECT_EQ(exact.error, "");
  Decoded over = DecodeInChunks(Gzip(plain + "b"), 64, 5000);
  EXPECT_EQ(over.error, BodyTooLargeCause(5000));
  EXPECT_LE(over.body.size(), 5000u);
}

}  // namespace
}  // namespace geotrace
