/*
 * Sends one POST and turns what comes of it into either a ServiceAnswer or an error naming the URL
 * and the cause. The overload without a Transfer opens the connection and loads libcurl side by
 * side, initialises libcurl, builds a CurlTransfer from both, and hands over to the other
 * overload. That one runs the transfer into an AnswerReader and judges the outcome in a fixed
 * order: headers, redirect, end of transfer, decoding.
 */
#include "cmd/main/geo/service_post.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/text.h"
#include "cmd/main/geo/answer_reader.h"
#include "cmd/main/geo/connect_ahead.h"
#include "cmd/main/geo/curl_library.h"
#include "cmd/main/geo/curl_transfer.h"
#include "cmd/main/geo/http_rules.h"

namespace geotrace {

namespace {

// The whole text is filtered, not just the URL, because the cause can quote a Location header that
// the service chose.
Result<ServiceAnswer> Failure(const GeoSettings& settings, const std::string& url,
                              const std::string& cause) {
  std::string text = "Post " + QuoteControlBytes(url) + ": " + cause;
  return {{}, Error(TerminalSafe(StripProxyCredentials(std::move(text), settings.proxy.proxy)))};
}

}  // namespace

Result<ServiceAnswer> PostToService(const GeoSettings& settings, Transfer& transfer,
                                    const std::string& path, std::string body,
                                    const std::string& contentType) {
  const GeoLimits& limits = settings.limits;
  TransferRequest request;
  request.url = settings.serviceBase + path;
  request.postBody = std::move(body);
  request.contentType = contentType;
  // The deadline is a fixed point in time set here, so time spent loading libcurl in the other
  // overload does not count against it.
  request.deadline = std::chrono::steady_clock::now() + limits.lookupDeadline;
  std::size_t received = 0;
  AnswerReader answer(limits, received);
  TransferResult result = transfer.Run(request, answer);
  // Without complete headers there is no status to judge, so this comes before the redirect test.
  if (!answer.headersDone()) return Failure(settings, request.url, CauseOf(result, answer, limits));
  // Tested before the transfer's end, so a 302 whose body broke off is still reported as a
  // redirect.
  if (answer.status() >= 300 && answer.status() < 400) {
    return Failure(settings, request.url,
                   "the service answered " + std::to_string(answer.status()) +
                       (answer.hasLocation() ? " to " + answer.location() : std::string()) +
                       ", which a POST does not follow");
  }
  if (result.end != TransferEnd::kComplete || !answer.readFailure().empty())
    return Failure(settings, request.url, CauseOf(result, answer, limits));
  if (Error error = answer.Finish(); error) return Failure(settings, request.url, error.message());
  // Any status outside 300-399 gets here without an error, a 404 or 500 included; the caller has
  // to check the status itself.
  return {{answer.status(), answer.body()}, {}};
}

Result<ServiceAnswer> PostToService(const GeoSettings& settings, const std::string& path,
                                    std::string body, const std::string& contentType) {
  // Needed for failures that happen before a request exists; the other overload builds the same
  // URL again from `path`.
  const std::string url = settings.serviceBase + path;
  // As geotrace's first lookup does: the name resolved by the system's
  // resolver and the connection opened while libcurl loads, libcurl handed
  // both (it would answer "localhost" itself, whatever the hosts file says).
  std::shared_ptr<ConnectAhead> ahead = ConnectAhead::Start(settings);
  Result<const CurlApi*> loaded = LoadCurl(settings.curlLibrary);
  if (loaded.error) {
    return Failure(settings, url, "cannot load the HTTP library: " + loaded.error.message());
  }
  const CurlApi& curl = *loaded.value;
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Failure(settings, url, "cannot initialise the HTTP library");
  }
  CurlTransfer transfer(curl, settings, std::move(ahead));
  // A constructor returns no result, so a failed set-up is read from the object before its first
  // use.
  if (!transfer.setUpError().empty()) return Failure(settings, url, transfer.setUpError());
  return PostToService(settings, transfer, path, std::move(body), contentType);
}

}  // namespace geotrace
