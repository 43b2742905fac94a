// The HTTP/1.1 request parser as a pure function of bytes: what it takes,
// that it waits for the rest of any request cut short, and each refusal with
// its status and exact reason.
#include "cmd/geod/http1.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace geod::http1 {
namespace {

using namespace std::string_literals;

// Hands whole byte strings to Parse and compares everything it reports: the outcome, the request's
// fields and sizes, the bytes consumed, or the status and reason of a refusal. Small builders make
// requests of an exact head size, field count or chunked body, so that the limits can be met
// exactly and then passed by one. Parse is given the full input on each call, and the tests move
// on only by cutting off what it consumed. Reasons are compared as whole texts, so rewording one
// in the parser fails the rows that expect it.
std::string headTooLarge() { return "request header fields too large: at most 8192 bytes in all"; }

// A request whose head is exactly `headBytes` long, padded by one field.
std::string requestWithHeadOf(std::size_t headBytes) {
  // The fixed parts take 47 and 4 bytes, so a head of 8192 gets a filler of 8141. The size asked
  // for must be at least 51: below that the unsigned subtraction wraps and the string cannot be
  // built.
  std::string start = "GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\nX-Filler: ";
  std::string end = "\r\n\r\n";
  return start + std::string(headBytes - start.size() - end.size(), 'a') + end;
}

std::string requestWithFields(std::size_t count) {
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
  // Counting starts at 1 because Host is already the first field: a count of 100 gives Host and
  // X-1 to X-99.
  for (std::size_t i = 1; i < count; ++i) request += "X-" + std::to_string(i) + ": y\r\n";
  return request + "\r\n";
}

// The head built here is 56 bytes long, a number the expected sizes below rely on. The chunks are
// appended as they are, with no terminator added, so a caller can pass broken or unfinished
// framing.
std::string chunkedRequest(const std::string& chunks) {
  return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

TEST(Http1Test, AcceptedRequestsAndWhatTheyCarry) {
  struct Case {
    std::string input;
    std::string method, target, host;
    int minorVersion;
    bool keepAlive;
    // headBytes runs from the request line through the empty line that ends the head. bodyBytes is
    // the length after chunk framing is removed, while consumed counts every byte taken, with
    // leading empty lines, framing and trailers.
    std::size_t headBytes, bodyBytes, consumed;
    // The default lets rows without a body leave this field out.
    std::string body{};  // decoded
  };
  const std::string body1024 = std::string(1024, 'b');
  const std::string body64k = std::string(64 * 1024, 't');
  // In the small chunked row the body is 5 + 10 = 15 bytes, but its framing and trailer bring it
  // to 3 + 7 + 5 + 12 + 3 + 14 + 2 = 46, so 56 + 46 = 102 are consumed and "next" is left over. In
  // the last row, 7 is the size line "10000" with its crlf, 2 the crlf after the data and 5 the
  // closing "0" chunk with the empty line.
  const Case cases[] = {
      {"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: geo.example\r\n\r\n", "GET", "/ip/192.0.2.1",
       "geo.example", 1, true, 49, 0, 49},
      {"HEAD /ip/::1?x=%20 HTTP/1.0\r\n\r\n", "HEAD", "/ip/::1?x=%20", "", 0, false, 31, 0, 31},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "", 0, true, 42, 0, 42},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: te, CLOSE\r\n\r\n", "GET", "/", "x", 1, false, 50,
       0, 50},
      // Close wins over keep-alive, also across two fields.
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nconnection: close\r\n\r\n", "GET", "/", "", 0,
       false, 61, 0, 61},
      // Empty lines before the request line are consumed but not part of the head.
      {"\r\n\r\nGET * HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "*", "x", 1, true, 27, 0, 31},
      // Optional whitespace around a value, an empty value, bytes beyond ASCII in one.
      {"GET http://x/ip/1.2.3.4 HTTP/1.1\r\nHost:  \tx \t\r\nX-Empty:\r\nX-Name: "
       "caf\xc3\xa9\r\n\r\n",
       "GET", "http://x/ip/1.2.3.4", "x", 1, true, 74, 0, 74},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET", "POST", "/", "x", 1, true,
       47, 5, 52, "hello"},
      // A POST body at its limit; any other method's at its own.
      {"POST / HTTP/1.1\r\nHost: x\r\ncontent-length: 65536\r\n\r\n" + body64k, "POST", "/", "x", 1,
       true, 51, 65536, 51 + 65536, body64k},
      {"GET / HTTP/1.1\r\nHost: x\r\ncontent-length: 1024\r\n\r\n" + body1024, "GET", "/", "x", 1,
       true, 49, 1024, 1073, body1024},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "5\r\nhello\r\n00A\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\nnext",
       "POST", "/", "x", 1, true, 56, 15, 102, "hello0123456789"},
      {chunkedRequest("10000\r\n" + body64k + "\r\n0\r\n\r\n"), "POST", "/", "x", 1, true, 56,
       65536, 56 + 7 + 65536 + 2 + 5, body64k},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.input);
    // A request that was not accepted has no fields worth comparing, so the test stops here
    // instead of reporting a mismatch for each of them.
    ASSERT_EQ(parsed.outcome, Outcome::kRequest) << c.input << parsed.reason;
    const Request& request = parsed.request;
    EXPECT_EQ(request.method, c.method) << c.input;
    EXPECT_EQ(request.target, c.target) << c.input;
    EXPECT_EQ(request.host, c.host) << c.input;
    EXPECT_EQ(request.minorVersion, c.minorVersion) << c.input;
    EXPECT_EQ(request.keepAlive, c.keepAlive) << c.input;
    EXPECT_EQ(request.headBytes, c.headBytes) << c.input;
    EXPECT_EQ(request.bodyBytes, c.bodyBytes) << c.input;
    EXPECT_EQ(parsed.consumed, c.consumed) << c.input;
    EXPECT_EQ(parsed.Body(), c.body) << c.input;
  }
}

TEST(Http1Test, GzipAcceptedOnlyWithAWeightAboveZero) {
  struct Case {
    std::string acceptEncoding;
    bool acceptsGzip;
  };
  // A coding without a weight counts as wanted, and names match in either case. A weight may have
  // up to three decimals and be at most 1: 0.001 is enough to accept gzip, while 0.0001 has a
  // digit too many and is treated as zero. The star speaks for gzip only when gzip is not listed
  // itself.
  const Case cases[] = {
      {"gzip", true},
      {"deflate, GZIP", true},
      {"x-gzip", true},
      {"br;q=1.0, gzip;q=0.001", true},
      {"gzip; q=1.", true},
      {"gzip;Q=0.5", true},
      {"*", true},
      {"br, *;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip ; q = 0.000", false},
      {"gzip;q=0, *", false},  // named itself, gzip's own weight counts
      {"*;q=0", false},
      {"deflate, br", false},
      {"identity", false},
      {"", false},
      // Malformed weights count as zero.
      {"gzip;q=abc", false},
      {"gzip;q=1.5", false},
      {"gzip;q=0.0001", false},
      {"gzip;q=", false},
  };
  for (const Case& c : cases) {
    std::string input =
        "GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: " + c.acceptEncoding + "\r\n\r\n";
    Parsed parsed = Parse(input);
    ASSERT_EQ(parsed.outcome, Outcome::kRequest) << c.acceptEncoding;
    EXPECT_EQ(parsed.request.acceptsGzip, c.acceptsGzip) << c.acceptEncoding;
  }
  Parsed noField = Parse("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // A missing field is treated like one that does not name gzip.
  EXPECT_FALSE(noField.request.acceptsGzip);
  // Repeated fields are read as one list, here "br, gzip"; a parser that kept only the first would
  // miss gzip.
  Parsed twoFields =
      Parse("GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_TRUE(twoFields.request.acceptsGzip);
}

TEST(Http1Test, PipelinedRequestsFollowOneAnother) {
  // The three complete requests end in three different ways: at the head, after a counted body and
  // after the last chunk. The fourth lacks the empty line that ends its head.
  const std::string input =
      "GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"
      "\r\nHEAD /c HTTP/1.1\r\nHost: x\r\n";
  const std::string targets[] = {"/ip/192.0.2.1", "/a", "/b"};
  std::string_view rest = input;
  for (const std::string& target : targets) {
    Parsed parsed = Parse(rest);
    ASSERT_EQ(parsed.outcome, Outcome::kRequest) << target;
    EXPECT_EQ(parsed.request.target, target);
    // An error of a single byte in consumed would make the next round start inside the previous
    // request or past the start of its own, so each target also checks the length before it.
    rest.remove_prefix(parsed.consumed);
  }
  // The crlf ahead of HEAD is still here: the chunked request ends with its own empty line and
  // does not swallow one that follows.
  EXPECT_EQ(rest, "\r\nHEAD /c HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(Parse(rest).outcome, Outcome::kNeedMore);
}

TEST(Http1Test, EveryPrefixOfARequestNeedsMore) {
  const std::string requests[] = {
      "\r\nGET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody",
      chunkedRequest("a\r\n0123456789\r\n1\r\nz\r\n0\r\nX-Trailer: t\r\nY: u\r\n\r\n"),
  };
  for (const std::string& request : requests) {
    // The sizes run from the empty input to one byte short of the whole. The cuts fall inside crlf
    // pairs too: the first request cut to one byte is a lone "\r", which must wait, although
    // "\rGET" is refused as a bare cr. Only the next byte can tell the two apart.
    for (std::size_t size = 0; size < request.size(); ++size) {
      Parsed parsed = Parse(std::string_view(request).substr(0, size));
      EXPECT_EQ(parsed.outcome, Outcome::kNeedMore) << size << " bytes of " << request;
      // Nothing is taken while waiting, so the caller keeps all its bytes and parses again from
      // the start once more have come.
      EXPECT_EQ(parsed.consumed, 0u);
    }
    Parsed whole = Parse(request);
    ASSERT_EQ(whole.outcome, Outcome::kRequest) << request << whole.reason;
    EXPECT_EQ(whole.consumed, request.size());
  }
}

TEST(Http1Test, Refusals) {
  struct Case {
    // Rows holding a NUL byte use the s suffix, since a plain literal would be cut at that byte
    // when converted to a string.
    std::string input;
    int status;
    std::string reason;
  };
  // Both starts stop before the empty line, so a row can add fields and must end the head itself.
  // They already carry a Host, which is why adding "host: y" makes two.
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string together = "content-length and transfer-encoding together";
  const std::string notANumber = "content-length is not a number";
  const std::string onlyChunked = "transfer-encoding other than chunked alone";
  const std::string malformed = "malformed request line";
  const std::string bareCr = "bare cr in the request";
  const std::string bareLf = "bare lf in the request: lines end with crlf";
  const std::string tooLarge = "request body too large: at most 65536 bytes";
  const std::string getTooLarge = "request body too large: at most 1024 bytes";
  // The numbers sit right at the limits. 18446744073709551616 is 2^64 and does not fit in 64 bits,
  // so it is out of range (400); one less fits and is merely too large (413). Chunk sizes are
  // hexadecimal: 401 is 1025, 10001 is 65537, and 8000 plus 8001 is 32768 + 32769 = 65537, which
  // shows that the sum over chunks is limited. Seventeen digits are refused even when the value is
  // 1, and sixteen digits already too large are refused before their line ends.
  const Case cases[] = {
      // Framing that two readers could take in two ways.
      {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, together},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400, together},
      {post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400,
       "more than one content-length"},
      {post + "Content-Length: 3, 3\r\n\r\nabc", 400, notANumber},
      {post + "Content-Length: +3\r\n\r\nabc", 400, notANumber},
      {post + "Content-Length: 0x3\r\n\r\nabc", 400, notANumber},
      {post + "Content-Length:\r\n\r\n", 400, notANumber},
      {post + "Content-Length: 3 3\r\n\r\n", 400, notANumber},
      {post + "Content-Length: 18446744073709551616\r\n\r\n", 400, "content-length out of range"},
      {post + "Content-Length: 18446744073709551615\r\n\r\n", 413, tooLarge},
      {post + "Content-Length: 65537\r\n\r\n", 413, tooLarge},
      {get + "Content-Length: 1025\r\n\r\n", 413, getTooLarge},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n", 413, getTooLarge},
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400, onlyChunked},
      {post + "Transfer-Encoding: chunked, identity\r\n\r\n", 400, onlyChunked},
      {post + "Transfer-Encoding: identity\r\n\r\n", 400, onlyChunked},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "more than one transfer-encoding"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "transfer-encoding in an http/1.0 request"},
      {chunkedRequest("0\r\nContent-Length: 5\r\n\r\n"), 400,
       "content-length or transfer-encoding in the trailer section"},
      // Chunked bodies.
      {chunkedRequest("g\r\n"), 400, "invalid chunk size"},
      {chunkedRequest("\r\n"), 400, "invalid chunk size"},
      {chunkedRequest(" 5\r\n"), 400, "invalid chunk size"},
      {chunkedRequest("5 \r\n"), 400, "invalid chunk size"},
      {chunkedRequest("5;name=value\r\n"), 400, "chunk extensions are not accepted"},
      {chunkedRequest("5\rhello"), 400, bareCr},
      {chunkedRequest("5\r\nhelloX\r\n"), 400, "chunk data not followed by crlf"},
      {chunkedRequest("5\r\nhello\r0\r\n"), 400, "chunk data not followed by crlf"},
      {chunkedRequest("00000000000000001\r\n"), 400, "chunk size of too many digits"},
      // Refused at the size line, before any of the data.
      {chunkedRequest("10001\r\n"), 413, tooLarge},
      {chunkedRequest("1000000000000000"), 413, tooLarge},
      {chunkedRequest("8000\r\n" + std::string(32768, 'a') + "\r\n8001\r\n"), 413, tooLarge},
      // Controls, bare CR and LF, folding.
      {"GET /\0 HTTP/1.1\r\nHost: x\r\n\r\n"s, 400, "control character in the request line"},
      {"GET /\t HTTP/1.1\r\nHost: x\r\n\r\n", 400, "control character in the request line"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01\r\n\r\n", 400, "control character in a header field"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, 400, "control character in a header field"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX\x7f: a\r\n\r\n", 400, "control character in a header field"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", 400,
       "obsolete line folding is not accepted"},
      {"GET / HTTP/1.1\r\n\tHost: x\r\n\r\n", 400, "obsolete line folding is not accepted"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", 400, bareCr},
      {"GET /\r HTTP/1.1\r\nHost: x\r\n\r\n", 400, bareCr},
      {"\rGET / HTTP/1.1\r\nHost: x\r\n\r\n", 400, bareCr},
      {"GET / HTTP/1.1\nHost: x\r\n\r\n", 400, bareLf},
      {"GET / HTTP/1.1\r\nHost: x\r\n\n", 400, bareLf},
      {"\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 400, bareLf},
      {"\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "too many empty lines before the request line"},
      // Field lines.
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, "whitespace before the colon of a header field"},
      {"GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", 400, "whitespace before the colon of a header field"},
      {"GET / HTTP/1.1\r\nHost: x\r\n: x\r\n\r\n", 400, "header field with an empty name"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-No-Colon\r\n\r\n", 400, "header field without a colon"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX(y): z\r\n\r\n", 400, "header field name is not a token"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX\xc3\xa9: z\r\n\r\n", 400,
       "header field name is not a token"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "no host header field"},
      {get + "host: y\r\n\r\n", 400, "more than one host header field"},
      // Request lines.
      {"GET /\r\nHost: x\r\n\r\n", 400, malformed},
      {"GET\r\nHost: x\r\n\r\n", 400, malformed},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, malformed},
      {" GET / HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "malformed request line: the method is not a token"},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "malformed request line: the method is not a token"},
      {"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", 400,
       "malformed request line: no http version at its end"},
      {"GET / http/1.1\r\nHost: x\r\n\r\n", 400,
       "malformed request line: no http version at its end"},
      {"GET / HTTP/1.10\r\nHost: x\r\n\r\n", 400,
       "malformed request line: no http version at its end"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400,
       "http version not supported: only http/1.0 and http/1.1"},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", 400,
       "http version not supported: only http/1.0 and http/1.1"},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "request target with a byte beyond visible ascii"},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.input);
    ASSERT_EQ(parsed.outcome, Outcome::kRefused) << c.input;
    EXPECT_EQ(parsed.status, c.status) << c.input;
    EXPECT_EQ(parsed.reason, c.reason) << c.input;
    // A refusal takes no bytes, so there is no position from which a next request could be read.
    EXPECT_EQ(parsed.consumed, 0u);
  }
}

TEST(Http1Test, HeadRefusedOnceItsLimitHasComeWithoutItsEnd) {
  // The limit itself is still allowed, and it includes the empty line that ends the head.
  const std::string atTheLimit = requestWithHeadOf(kMaxHeadBytes);
  Parsed accepted = Parse(atTheLimit);
  ASSERT_EQ(accepted.outcome, Outcome::kRequest) << accepted.reason;
  EXPECT_EQ(accepted.request.headBytes, kMaxHeadBytes);

  const std::string overTheLimit = requestWithHeadOf(kMaxHeadBytes + 1);
  Parsed refused = Parse(overTheLimit);
  ASSERT_EQ(refused.outcome, Outcome::kRefused);
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.reason, headTooLarge());
  // Refused at the limit, before the head's end has come: the last bytes to
  // come are "\r\n\r" with the final "\n" one byte beyond.
  Parsed atLimit = Parse(std::string_view(overTheLimit).substr(0, kMaxHeadBytes));
  EXPECT_EQ(atLimit.outcome, Outcome::kRefused);
  EXPECT_EQ(atLimit.status, 431);

  // A request line that never ends is refused at the limit, not buffered on.
  const std::string endless = "GET /" + std::string(kMaxHeadBytes, 'a');
  // At one byte below the limit the parser still waits, since the next byte could in general
  // complete a head; at the limit without an end it cannot fit any more. The pair pins the refusal
  // to that exact byte.
  EXPECT_EQ(Parse(std::string_view(endless).substr(0, kMaxHeadBytes - 1)).outcome,
            Outcome::kNeedMore);
  Parsed cut = Parse(std::string_view(endless).substr(0, kMaxHeadBytes));
  EXPECT_EQ(cut.outcome, Outcome::kRefused);
  EXPECT_EQ(cut.status, 431);
  EXPECT_EQ(cut.reason, headTooLarge());

  // The trailer section has a bound of its own, as large.
  std::string trailer = "X-T: " + std::string(kMaxHeadBytes - 5 - 4, 't') + "\r\n\r\n";
  // The trailer is 5 bytes of name and colon, 8183 of value and 4 of line ends, 8192 in all, so
  // its closing empty line counts toward the bound. The "0" size line before it does not.
  EXPECT_EQ(Parse(chunkedRequest("0\r\n" + trailer)).outcome, Outcome::kRequest);
  // The extra X only lengthens the field name to "XX-T", so the section is still well formed and
  // fails by its size alone, at 8193 bytes.
  Parsed trailerOver = Parse(chunkedRequest("0\r\nX" + trailer));
  EXPECT_EQ(trailerOver.status, 431);
  EXPECT_EQ(trailerOver.reason, headTooLarge());
}

TEST(Http1Test, FieldCountLimit) {
  // Host is included in the count, so the limit of 100 is reached with 99 numbered fields. The
  // whole head stays under 1000 bytes, far from the size limit, so that only the count can cause
  // the refusal below.
  Parsed accepted = Parse(requestWithFields(kMaxFieldCount));
  EXPECT_EQ(accepted.outcome, Outcome::kRequest) << accepted.reason;
  Parsed refused = Parse(requestWithFields(kMaxFieldCount + 1));
  ASSERT_EQ(refused.outcome, Outcome::kRefused);
  EXPECT_EQ(refused.status, 431);
  // Too many fields and too large a head share status 431; the reason is what tells them apart.
  EXPECT_EQ(refused.reason, "too many header fields: at most 100");
}

}  // namespace
}  // namespace geod::http1
