/*
 * Holds the decisions around an HTTP lookup that need no transfer: the proxy choice, redirects,
 * request fields, message texts and the decoding of a gzip body under a size cap. Nearly all of it
 * is free functions that depend on their arguments alone; ResolveLocation also calls libcurl's URL
 * parser through the table it is given. GzipDecoder is the part with state: Feed takes the body
 * piece by piece, and Finish, called after the last piece, tells whether the data stopped inside a
 * gzip member.
 */
#include "cmd/main/geo/http_rules.h"

#include <curl/curl.h>

#include "base/text.h"
#include "cmd/main/geo/curl_handles.h"
#include "cmd/main/geo/curl_library.h"

namespace geotrace {

namespace {

// A variable that is set but empty counts as unset, so an empty upper-case name still lets the
// lower-case one decide.
std::string FirstNonEmpty(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto value = env(name); value && !value->empty()) return *value;
  }
  return {};
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%'. An incomplete or malformed one is copied as it
    // stands, so "%4" and "%zz" come out unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigitValue(text[i + 1]);
      int lo = HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view SchemeOf(std::string_view url) {
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

}  // namespace

ProxySettings ChooseProxySettings(const EnvLookup& env) {
  ProxySettings settings;
  settings.proxy = FirstNonEmpty(env, "HTTPS_PROXY", "https_proxy");
  settings.noProxy = FirstNonEmpty(env, "NO_PROXY", "no_proxy");
  return settings;
}

constexpr std::size_t kMinMaskedPassword = 4;

std::string StripProxyCredentials(std::string text, std::string_view proxyUrl) {
  std::string_view rest = proxyUrl;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  // The authority ends at the first '/', '?' or '#'; the user information is
  // everything before its last '@'.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) return text;
  std::string_view userInfo = rest.substr(0, at);
  // A message may quote the user information as written in the address or decoded, so both forms
  // are searched for: "user:p%40ss" also gives "user:p@ss".
  std::string decoded = PercentDecode(userInfo);

  // This runs before the password is masked; the other way round, the masked text would no longer
  // match and the user name would stay.
  ReplaceAll(text, std::string(userInfo) + "@", "");
  ReplaceAll(text, decoded + "@", "");
  // A bare password is masked too, unless so short that masking would garble
  // ordinary words of the message.
  auto colon = userInfo.find(':');
  // The length is taken from the password as written: in "user:abcd" the colon is at 4 and the
  // size is 9, so 9 - 4 - 1 = 4 just reaches the minimum.
  if (colon != std::string_view::npos && userInfo.size() - colon - 1 >= kMinMaskedPassword) {
    std::string_view password = userInfo.substr(colon + 1);
    std::string decodedPassword = PercentDecode(password);
    ReplaceAll(text, password, "xxxxx");
    ReplaceAll(text, decodedPassword, "xxxxx");
  }
  return text;
}

RedirectStep DecideRedirect(long status, bool hasLocation) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return hasLocation ? RedirectStep::kFollow : RedirectStep::kMissingLocation;
    // Unlike 301 to 303, these two without a Location are handed on as the final answer, not
    // reported as a broken redirect.
    case 307:
    case 308:
      return hasLocation ? RedirectStep::kFollow : RedirectStep::kFinal;
    default:
      return RedirectStep::kFinal;
  }
}

std::string MissingLocationCause(long status) {
  return "redirect status " + std::to_string(status) + " without a Location header field";
}

Result<std::string> ResolveLocation(const CurlApi& api, const std::string& requested,
                                    const std::string& location) {
  const CurlApi* curl = &api;
  CurlUrl url(curl->url(), CurlUrlDeleter{curl});
  if (!url) return {{}, Error("out of memory")};
  // The requested address must be set first, because it is the base for a relative Location; an
  // absolute one replaces it.
  if (CURLUcode rc = curl->url_set(url.get(), CURLUPART_URL, requested.c_str(), 0);
      rc != CURLUE_OK) {
    return {{}, Error(std::string("bad request address: ") + curl->url_strerror(rc))};
  }
  // Relative references resolve against what is already set; spaces and
  // other raw bytes some servers send are escaped rather than refused.
  // libcurl 8 refuses a space unless CURLU_ALLOW_SPACE says otherwise
  // (7.88 escaped it with CURLU_URLENCODE alone).
  if (CURLUcode rc = curl->url_set(url.get(), CURLUPART_URL, location.c_str(),
                                   CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK) {
    return {
        {},
        Error("failed to parse Location header \"" + location + "\": " + curl->url_strerror(rc))};
  }
  char* joined = nullptr;
  if (CURLUcode rc = curl->url_get(url.get(), CURLUPART_URL, &joined, 0); rc != CURLUE_OK) {
    return {{}, Error(std::string("failed to build redirect address: ") + curl->url_strerror(rc))};
  }
  // libcurl allocated the text, so its own free must release it; the result is a copy made before
  // that happens.
  CurlString owner(joined, CurlStringDeleter{curl});
  return {std::string(joined), Error()};
}

// Only a step from https down to http withholds the previous address; every other pair of schemes
// passes it on whole.
std::optional<std::string> RefererFor(std::string_view previous, std::string_view next) {
  if (EqualsIgnoringAsciiCase(SchemeOf(previous), "https") &&
      EqualsIgnoringAsciiCase(SchemeOf(next), "http")) {
    return std::nullopt;
  }
  return std::string(previous);
}

// A field name with nothing after the colon makes libcurl leave out its default Accept. Naming
// gzip here goes with the transfer's switched-off content decoding: the body arrives still
// compressed.
std::vector<std::string> RequestHeaderLines() { return {"Accept:", "Accept-Encoding: gzip"}; }

std::string RequestFailure(std::string_view url, std::string_view cause) {
  return "Get " + QuoteControlBytes(url) + ": " + std::string(cause);
}

std::string FormatGeoSummary(const geoData& data) {
  return data.Country + ", " + data.City + ", " + data.Isp + "  as" + data.AsNumber;
}

bool AppendCapped(std::string& out, std::string_view bytes, std::size_t cap) {
  // Testing the piece against the cap first keeps the unsigned subtraction from wrapping. With a
  // cap of 100 and 90 bytes held, 10 more fit (90 > 90 is false) and 11 are refused, leaving `out`
  // as it was.
  if (bytes.size() > cap || out.size() > cap - bytes.size()) return false;
  out.append(bytes);
  return true;
}

std::string BodyTooLargeCause(std::size_t cap) {
  return "response body larger than " + std::to_string(cap) + " bytes";
}

GzipDecoder::GzipDecoder() {
  // 15 window bits + 16: gzip framing only, no zlib or raw deflate.
  ready_ = inflateInit2(&stream_, 15 + 16) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

Error GzipDecoder::Feed(std::string_view input, std::string& out, std::size_t cap) {
  if (!ready_) return Error("gzip: cannot set up decoder");
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
  unsigned char chunk[16384];
  while (stream_.avail_in > 0) {
    // A gzip stream may hold several members in a row. The decoder is reset only when input
    // follows a finished member, so those bytes must begin a new gzip header or inflate reports an
    // error.
    if (!memberOpen_) {
      if (sawAnyMember_ && inflateReset(&stream_) != Z_OK)
        return Error("gzip: cannot reset decoder");
      memberOpen_ = true;
      sawAnyMember_ = true;
    }
    // Drain until zlib leaves output space unused: only then has it taken
    // all it can from this input.
    for (;;) {
      stream_.next_out = chunk;
      stream_.avail_out = sizeof chunk;
      int rc = inflate(&stream_, Z_NO_FLUSH);
      std::size_t produced = sizeof chunk - stream_.avail_out;
      if (!AppendCapped(out, std::string_view(reinterpret_cast<char*>(chunk), produced), cap)) {
        return Error(BodyTooLargeCause(cap));
      }
      // Input left after a member's end goes back to the outer loop, which opens the next member
      // with it.
      if (rc == Z_STREAM_END) {
        memberOpen_ = false;
        break;
      }
      // This comes up when the previous round filled the chunk exactly and nothing was left to
      // write, so it is not an error.
      if (rc == Z_BUF_ERROR) break;  // no progress possible: needs more input
      if (rc != Z_OK)
        return Error(std::string("gzip: ") + (stream_.msg ? stream_.msg : "invalid data"));
      if (stream_.avail_out != 0) break;
    }
    if (memberOpen_) break;  // all input taken; more follows in the next call
  }
  return Error();
}

Error GzipDecoder::Finish() const {
  if (!ready_) return Error("gzip: cannot set up decoder");
  // Feed cannot tell a cut-off stream from one whose next piece is still to come, so truncation
  // shows only here.
  if (memberOpen_) return Error("gzip: unexpected end of compressed data");
  return Error();
}

}  // namespace geotrace
