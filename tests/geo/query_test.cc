// The lookup's own rules (redirects, Referer, reading and bounding the
// answer) over a scripted transfer: no network, no root.

#include "cmd/main/geo/query.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/main/geo/curl_library.h"
#include "cmd/main/geo/http_rules.h"
#include "cmd/main/geo/settings.h"
#include "cmd/main/geo/transfer.h"
#include "tests/geo/gzip_packer.h"

namespace geotrace {
namespace {

const std::string kBase = "https://geo.test";
const std::string kFirst = kBase + "/ip/192.0.2.1";
const std::string kJapan =
    R"({"data":{"country":"Japan","city":"Tokyo","isp":"Example Net","asNumber":"64500"}})";
const std::string kJapanSummary = "Japan, Tokyo, Example Net  as64500";

/// One scripted answer: header lines (without line ends; the blank line
/// after them is added), body chunks, trailer lines, then how it ended.
struct Answer {
  std::vector<std::string> headers;
  bool headersEnd = true;  // false: the blank line never comes
  std::vector<std::string> body;
  std::vector<std::string> trailers;
  TransferEnd end = TransferEnd::kComplete;
  std::string cause;
  bool inputSeen = true;
  // When set, body chunks without end: chunk i is endless(i).
  std::function<std::string(int)> endless;
};

Answer Ok(std::string body, std::vector<std::string> extra = {}) {
  Answer a;
  a.headers = {"HTTP/1.1 200 OK"};
  a.headers.insert(a.headers.end(), extra.begin(), extra.end());
  a.body = {std::move(body)};
  return a;
}

Answer Redirect(int status, const std::string& location, std::string body = "moved") {
  Answer a;
  a.headers = {"HTTP/1.1 " + std::to_string(status) + " Moved", "Location: " + location};
  a.body = {std::move(body)};
  return a;
}

/// Answers each address from its script; records every request.
class ScriptedTransfer final : public Transfer {
 public:
  std::map<std::string, Answer> script;
  std::vector<TransferRequest> requests;
  int chunksDelivered = 0;

  TransferResult Run(const TransferRequest& request, AnswerSink& sink) override {
    requests.push_back(request);
    auto found = script.find(request.url);
    if (found == script.end()) return {TransferEnd::kFailed, "Could not resolve host: nowhere"};
    const Answer& a = found->second;
    const TransferResult stopped{TransferEnd::kStoppedByAnswer, "", true};
    for (const auto& line : a.headers) {
      if (!sink.OnHeaderLine(line + "\r\n")) return stopped;
    }
    if (!a.headers.empty() && a.headersEnd && !sink.OnHeaderLine("\r\n")) return stopped;
    for (const auto& chunk : a.body) {
      ++chunksDelivered;
      if (!sink.OnBodyBytes(chunk)) return stopped;
    }
    // Endless, unless the sink stops it; a million chunks mean it never would.
    for (int i = 0; a.endless && i < 1000000; ++i) {
      ++chunksDelivered;
      if (!sink.OnBodyBytes(a.endless(i))) return stopped;
    }
    for (const auto& line : a.trailers) {
      if (!sink.OnHeaderLine(line + "\r\n")) return stopped;
    }
    return {a.end, a.cause, a.inputSeen};
  }
};

class GeoQueryTest : public ::testing::Test {
 protected:
  GeoQueryTest() {
    settings.serviceBase = kBase;
    Result<const CurlApi*> loaded = LoadCurl("libcurl.so.4");
    EXPECT_FALSE(loaded.error) << loaded.error.message();
    curl = loaded.value;
  }

  std::string Lookup(const std::string& address = "192.0.2.1") {
    GeoQuery query(settings, transfer,
                   [this](const std::string& requested, const std::string& location) {
                     return ResolveLocation(*curl, requested, location);
                   });
    return query.Run(address);
  }

  std::vector<std::string> Urls() const {
    std::vector<std::string> urls;
    for (const auto& r : transfer.requests) urls.push_back(r.url);
    return urls;
  }

  GeoSettings settings;
  ScriptedTransfer transfer;
  const CurlApi* curl = nullptr;
};

TEST_F(GeoQueryTest, RequestGoesToTheBaseAddressAndTheSummaryIsFormed) {
  transfer.script[kFirst] = Ok(kJapan);
  EXPECT_EQ(Lookup(), kJapanSummary);
  ASSERT_EQ(transfer.requests.size(), 1u);
  EXPECT_EQ(transfer.requests[0].url, kFirst);
  EXPECT_EQ(transfer.requests[0].referer, std::nullopt);
}

TEST_F(GeoQueryTest, TheTenthRequestMayAnswerButNotRedirectAgain) {
  // A chain of `redirects` hops /ip/hop1, /ip/hop2, ..., then the answer.
  for (int redirects : {9, 10}) {
    transfer = ScriptedTransfer();
    std::string url = kFirst;
    for (int hop = 1; hop <= redirects; ++hop) {
      transfer.script[url] = Redirect(302, "/ip/hop" + std::to_string(hop));
      url = kBase + "/ip/hop" + std::to_string(hop);
    }
    transfer.script[url] = Ok(kJapan);
    std::string text = Lookup();
    if (redirects == 9) {
      EXPECT_EQ(text, kJapanSummary);
      EXPECT_EQ(transfer.requests.size(), 10u);
    } else {
      // The quoted address is the last Location as the service sent it.
      EXPECT_EQ(text, "Get \"/ip/hop10\": stopped after 10 redirects");
      EXPECT_EQ(transfer.requests.size(), 10u);
    }
  }
}

TEST_F(GeoQueryTest, RedirectToItselfStopsAfterTenRequests) {
  transfer.script[kFirst] = Redirect(301, "192.0.2.1");
  EXPECT_EQ(Lookup(), "Get \"192.0.2.1\": stopped after 10 redirects");
  EXPECT_EQ(Urls(), std::vector<std::string>(10, kFirst));
}

TEST_F(GeoQueryTest, EachRedirectNamesThePreviousAddressUnlessGoingDownToPlainHttp) {
  transfer.script[kFirst] = Redirect(307, "https://other.test/a");
  transfer.script["https://other.test/a"] = Redirect(308, "http://plain.test/b");
  transfer.script["http://plain.test/b"] = Redirect(303, "/c");
  transfer.script["http://plain.test/c"] = Redirect(302, "https://geo.test/d");
  transfer.script["https://geo.test/d"] = Ok(kJapan);
  EXPECT_EQ(Lookup(), kJapanSummary);
  const std::vector<std::optional<std::string>> referers = {
      std::nullopt, kFirst, std::nullopt, "http://plain.test/b", "http://plain.test/c"};
  ASSERT_EQ(transfer.requests.size(), referers.size());
  for (std::size_t i = 0; i < referers.size(); ++i)
    EXPECT_EQ(transfer.requests[i].referer, referers[i]) << transfer.requests[i].url;
}

TEST_F(GeoQueryTest, StatusAndLocationDecideWhetherToFollow) {
  struct Case {
    std::vector<std::string> headers;
    std::string expected;
  };
  const std::string next = kBase + "/ip/next";
  const Case cases[] = {
      {{"HTTP/1.1 301 Moved"}, "Get \"" + kFirst + "\": " + MissingLocationCause(301)},
      {{"HTTP/1.1 303 See Other", "Location:   "},
       "Get \"" + kFirst + "\": " + MissingLocationCause(303)},
      {{"HTTP/1.1 307 Temporary"}, kJapanSummary},  // final: its body is read
      {{"HTTP/1.1 300 Choices", "Location: /ip/next"}, kJapanSummary},
      // The name in any case (h2 sends it in lower case); the first one counts.
      {{"HTTP/2 302 ", "location: /ip/next", "Location: /ip/other"}, "Korea"},
      {{"HTTP/1.1 302 Found", "LOCATION:\t/ip/next "}, "Korea"},
      // A Location of an interim answer is not the final answer's.
      {{"HTTP/1.1 103 Early Hints", "Location: /ip/next", "", "HTTP/1.1 200 OK"}, kJapanSummary},
      {{"HTTP/1.1 100 Continue", "", "HTTP/1.1 302 Found", "Location: /ip/next"}, "Korea"},
  };
  for (const auto& c : cases) {
    transfer = ScriptedTransfer();
    Answer first;
    first.headers = c.headers;
    first.body = {kJapan};
    transfer.script[kFirst] = first;
    transfer.script[next] = Ok(R"({"data":{"country":"Korea"}})");
    std::string text = Lookup();
    if (c.expected == "Korea") {
      EXPECT_EQ(text, "Korea, ,   as") << c.headers.front();
    } else {
      EXPECT_EQ(text, c.expected) << c.headers.front();
    }
  }
}

TEST_F(GeoQueryTest, UnparsableLocationIsATransportFailureOfThatRequest) {
  transfer.script[kFirst] = Redirect(302, "https://[::1");
  std::string text = Lookup();
  EXPECT_EQ(text.rfind("Get \"" + kFirst + "\": failed to parse Location header", 0), 0u) << text;
}

TEST_F(GeoQueryTest, GzipBodyMustEndWithAWholeMember) {
  const std::string packed = Gzip(kJapan);
  struct Case {
    std::string encoding;
    std::vector<std::string> chunks;
    std::string expected;  // whole text, or its start for the "gzip: " failures
  };
  const Case cases[] = {
      {"gzip", {packed}, kJapanSummary},
      {"GZIP", {packed.substr(0, 5), packed.substr(5)}, kJapanSummary},
      {"gzip", {packed.substr(0, packed.size() - 1)}, "gzip: unexpected end of compressed data"},
      {"gzip", {packed.substr(0, 10)}, "gzip: unexpected end of compressed data"},
      {"gzip", {packed + Gzip("x").substr(0, 6)}, "gzip: unexpected end of compressed data"},
      {"gzip", {"not gzip at all"}, "gzip: "},
      // Another encoding is not decoded: the bytes reach the JSON reader.
      {"deflate", {kJapan}, kJapanSummary},
  };
  for (const auto& c : cases) {
    transfer = ScriptedTransfer();
    Answer a = Ok("", {"Content-Encoding: " + c.encoding});
    a.body = c.chunks;
    transfer.script[kFirst] = a;
    std::string text = Lookup();
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.encoding << " " << text;
    if (c.expected != "gzip: ") {
      EXPECT_EQ(text, c.expected);
    }
  }
  // A redirect's body is dropped unread, however it is encoded.
  transfer = ScriptedTransfer();
  Answer moved = Redirect(302, "/ip/next", "not gzip");
  moved.headers.push_back("Content-Encoding: gzip");
  transfer.script[kFirst] = moved;
  transfer.script[kBase + "/ip/next"] = Ok(kJapan);
  EXPECT_EQ(Lookup(), kJapanSummary);
}

TEST_F(GeoQueryTest, TransferEndsBecomeTextsByWhereTheAnswerWas) {
  struct Case {
    const char* what;
    Answer answer;
    std::string expected;
  };
  const std::string get = "Get \"" + kFirst + "\": ";
  auto ended = [](Answer a, TransferEnd end, std::string cause = "", bool inputSeen = true) {
    a.end = end;
    a.cause = std::move(cause);
    a.inputSeen = inputSeen;
    return a;
  };
  Answer nothing;
  Answer statusOnly;
  statusOnly.headers = {"HTTP/1.1 200 OK", "Content-Type: application/json"};
  statusOnly.headersEnd = false;
  Answer headersOnly = Ok("");
  headersOnly.body = {};
  Answer withTrailers = Ok(kJapan, {"Transfer-Encoding: chunked"});
  withTrailers.trailers = {"X-Trailer: 1"};
  const Case cases[] = {
      {"no answer", ended(nothing, TransferEnd::kFailed, "Could not resolve host: geo.test"),
       get + "Could not resolve host: geo.test"},
      {"silent", ended(nothing, TransferEnd::kStalled, "", false),
       get + "no data from the service for 30 s"},
      {"silent in body", ended(Ok("{"), TransferEnd::kStalled),
       "no data from the service for 30 s"},
      {"silent past deadline", ended(nothing, TransferEnd::kPastDeadline, "", false),
       get + "lookup not done within 60 s"},
      {"trickled headers", ended(nothing, TransferEnd::kPastDeadline),
       get + "lookup not done within 60 s, headers still arriving"},
      {"trickled header lines", ended(statusOnly, TransferEnd::kPastDeadline),
       get + "lookup not done within 60 s, headers still arriving"},
      {"quiet after headers", ended(headersOnly, TransferEnd::kPastDeadline, "", false),
       "lookup not done within 60 s"},
      {"trickled body", ended(Ok("{\"da"), TransferEnd::kPastDeadline),
       "lookup not done within 60 s, body still arriving"},
      {"trickled trailers", ended(withTrailers, TransferEnd::kPastDeadline),
       "lookup not done within 60 s, trailers still arriving"},
      {"short body",
       ended(Ok("{"), TransferEnd::kFailed, "transfer closed with 50 bytes remaining"),
       "transfer closed with 50 bytes remaining"},
  };
  for (const auto& c : cases) {
    transfer = ScriptedTransfer();
    transfer.script[kFirst] = c.answer;
    EXPECT_EQ(Lookup(), c.expected) << c.what;
  }
}

TEST_F(GeoQueryTest, ABrokenRedirectBodyIsFollowedButALookupBoundIsNot) {
  const std::string next = kBase + "/ip/next";
  struct Case {
    TransferEnd end;
    std::string expected;
  };
  const Case cases[] = {
      {TransferEnd::kFailed, kJapanSummary},
      {TransferEnd::kStalled, "Get \"" + kFirst + "\": no data from the service for 30 s"},
      {TransferEnd::kPastDeadline,
       "Get \"" + kFirst + "\": lookup not done within 60 s, body still arriving"},
  };
  for (const auto& c : cases) {
    transfer = ScriptedTransfer();
    Answer moved = Redirect(302, "/ip/next");
    moved.end = c.end;
    moved.cause = "transfer closed";
    transfer.script[kFirst] = moved;
    transfer.script[next] = Ok(kJapan);
    EXPECT_EQ(Lookup(), c.expected);
  }
}

TEST_F(GeoQueryTest, OneDeadlineCoversEveryRequestOfTheLookup) {
  settings.limits.lookupDeadline = std::chrono::seconds(7);
  transfer.script[kFirst] = Redirect(302, "/ip/a");
  transfer.script[kBase + "/ip/a"] = Redirect(302, "/ip/b");
  transfer.script[kBase + "/ip/b"] = Ok(kJapan);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Lookup(), kJapanSummary);
  auto after = std::chrono::steady_clock::now();
  ASSERT_EQ(transfer.requests.size(), 3u);
  for (const auto& r : transfer.requests) EXPECT_EQ(r.deadline, transfer.requests[0].deadline);
  EXPECT_GE(transfer.requests[0].deadline, before + std::chrono::seconds(7));
  EXPECT_LE(transfer.requests[0].deadline, after + std::chrono::seconds(7));
}

// Bytes of the answer as the sink counts them: every line with its line
// end, the blank line, the body.
std::size_t Size(const Answer& a) {
  std::size_t total = 2;
  for (const auto& line : a.headers) total += line.size() + 2;
  for (const auto& chunk : a.body) total += chunk.size();
  for (const auto& line : a.trailers) total += line.size() + 2;
  return total;
}

TEST_F(GeoQueryTest, EveryByteOfTheLookupCountsAgainstOneCap) {
  // Two redirects with bodies, then an answer with a trailer: the cap fits
  // the whole lookup exactly, or is one byte short.
  Answer first = Redirect(302, "/ip/a", std::string(300, 'r'));
  Answer second = Redirect(302, "/ip/b", std::string(300, 's'));
  Answer last = Ok(kJapan, {"Content-Encoding: gzip"});
  last.body = {Gzip(kJapan)};
  last.trailers = {"X-Checksum: 1"};
  const std::size_t total = Size(first) + Size(second) + Size(last);
  for (std::size_t cap : {total, total - 1}) {
    transfer = ScriptedTransfer();
    transfer.script[kFirst] = first;
    transfer.script[kBase + "/ip/a"] = second;
    transfer.script[kBase + "/ip/b"] = last;
    settings.limits.maxReceivedBytes = cap;
    std::string text = Lookup();
    if (cap == total) {
      EXPECT_EQ(text, kJapanSummary);
    } else {
      EXPECT_EQ(text, "lookup received more than " + std::to_string(cap) + " bytes");
    }
  }
}

TEST_F(GeoQueryTest, EndlessInputIsCutOffAtTheCap) {
  settings.limits.maxReceivedBytes = 4096;
  const std::string emptyMember = Gzip("");
  const std::string capText = "lookup received more than 4096 bytes";
  struct Case {
    const char* what;
    Answer answer;
    std::string expected;
  };
  Answer members = Ok("", {"Content-Encoding: gzip"});
  members.body = {};
  members.endless = [&](int) { return emptyMember; };
  Answer redirectBody = Redirect(302, "/ip/next", "");
  redirectBody.endless = [](int) { return std::string(100, 'x'); };
  Answer trailers = Ok(kJapan);
  trailers.trailers.assign(1000, "X-More: yes");
  Answer headers = Ok(kJapan);
  headers.headers.insert(headers.headers.end(), 1000, "X-Field: yes");
  const Case cases[] = {
      {"empty gzip members", members, capText},
      {"redirect body", redirectBody, "Get \"" + kFirst + "\": " + capText},
      {"trailers", trailers, capText},
      {"header fields", headers, "Get \"" + kFirst + "\": " + capText},
  };
  for (const auto& c : cases) {
    transfer = ScriptedTransfer();
    transfer.script[kFirst] = c.answer;
    transfer.script[kBase + "/ip/next"] = Ok(kJapan);
    EXPECT_EQ(Lookup(), c.expected) << c.what;
    EXPECT_LE(transfer.chunksDelivered, 4096 / 20 + 2) << c.what << ": the transfer was stopped";
  }
}

TEST_F(GeoQueryTest, DecodedBodyIsCappedSeparately) {
  settings.limits.maxBodyBytes = 100;
  const std::string prefix = R"({"data":{"country":")";
  const std::string suffix = R"("}})";
  const std::string fill(100 - prefix.size() - suffix.size(), 'x');
  const std::string fits = prefix + fill + suffix;
  struct Case {
    std::string body;
    bool gzip;
    std::string expected;
  };
  const Case cases[] = {
      {fits, false, fill + ", ,   as"},
      {fits, true, fill + ", ,   as"},
      {fits + " ", false, "response body larger than 100 bytes"},
      {fits + " ", true, "response body larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    transfer = ScriptedTransfer();
    Answer a = c.gzip ? Ok(Gzip(c.body), {"Content-Encoding: gzip"}) : Ok(c.body);
    transfer.script[kFirst] = a;
    EXPECT_EQ(Lookup(), c.expected) << c.body.size() << (c.gzip ? " gzip" : "");
  }
}

TEST_F(GeoQueryTest, BytesOfTheServiceComeBackTerminalSafe) {
  const std::string replaced = "\xEF\xBF\xBD";
  struct Case {
    std::string location;
    std::string expected;
    // The text ends in libcurl's own cause, which its versions word apart
    // (7.88 and 8.14 do): then `expected` is all before it.
    bool causeFollows = false;
  };
  const Case cases[] = {
      {"/ip/a\x9b", "Get \"/ip/a" + replaced + "\": stopped after 10 redirects"},
      {"/ip/a\xff\xc0\xaf",
       "Get \"/ip/a" + replaced + replaced + replaced + "\": stopped after 10 redirects"},
      {"/ip/caf\xc3\xa9", "Get \"/ip/caf\xc3\xa9\": stopped after 10 redirects"},
      {"https://[::1\x9b\x1b[2J",
       "Get \"" + kFirst + "\": failed to parse Location header \"https://[::1" + replaced +
           replaced + "[2J\": ",
       true},
  };
  for (const auto& c : cases) {
    transfer = ScriptedTransfer();
    // Every request answers with the same redirect, so a resolvable one loops.
    Answer loop = Redirect(302, c.location);
    transfer.script[kFirst] = loop;
    auto resolved = ResolveLocation(*curl, kFirst, c.location);
    if (!resolved.error) transfer.script[resolved.value] = loop;
    const std::string text = Lookup();
    if (!c.causeFollows) {
      EXPECT_EQ(text, c.expected) << c.location;
      continue;
    }
    // One request only: a Location libcurl cannot parse ends the lookup.
    ASSERT_EQ(transfer.requests.size(), 1u) << c.location;
    EXPECT_EQ(transfer.requests[0].url, kFirst);
    ASSERT_EQ(text.substr(0, c.expected.size()), c.expected) << c.location;
    const std::string cause = text.substr(c.expected.size());
    EXPECT_FALSE(cause.empty()) << text;
    const auto printable = [](unsigned char b) { return b >= 0x20 && b < 0x7f; };
    EXPECT_TRUE(std::all_of(cause.begin(), cause.end(), printable)) << cause;
  }
}

TEST_F(GeoQueryTest, ProxyCredentialsNeverReachTheText) {
  settings.proxy.proxy = "http://agent:hunter2@proxy.test:3128";
  Answer refused;
  refused.end = TransferEnd::kFailed;
  refused.cause = "Failed to connect to http://agent:hunter2@proxy.test:3128";
  transfer.script[kFirst] = refused;
  EXPECT_EQ(Lookup(), "Get \"" + kFirst + "\": Failed to connect to http://proxy.test:3128");
}

}  // namespace
}  // namespace geotrace
