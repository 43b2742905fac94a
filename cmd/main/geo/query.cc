#include "cmd/main/geo/query.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "cmd/main/geo/answer_reader.h"
#include "cmd/main/geo/http_rules.h"
#include "cmd/main/json/response.h"

namespace geotrace {

std::string RequestAddress(const GeoSettings& settings, const std::string& address) {
  return settings.serviceBase + "/ip/" + address;
}

GeoQuery::GeoQuery(GeoSettings settings, Transfer& transfer, LocationResolver resolve)
    : settings_(std::move(settings)), transfer_(transfer), resolve_(std::move(resolve)) {}

std::string GeoQuery::Run(const std::string& address) {
  std::string text = StripProxyCredentials(RunWithCredentials(address), settings_.proxy.proxy);
  // The service's bytes (a Location, a body's characters) reach these texts
  // as they came; the terminal gets none of its controls.
  return text.empty() ? std::string("empty failure text") : TerminalSafe(text);
}

std::string GeoQuery::RunWithCredentials(const std::string& address) {
  const GeoLimits& limits = settings_.limits;
  TransferRequest request;
  request.url = RequestAddress(settings_, address);
  request.deadline = std::chrono::steady_clock::now() + limits.lookupDeadline;
  std::size_t received = 0;  // by all requests of this lookup
  for (int number = 1;; ++number) {
    AnswerReader answer(limits, received);
    TransferResult result = transfer_.Run(request, answer);
    if (!answer.headersDone()) return RequestFailure(request.url, CauseOf(result, answer, limits));

    RedirectStep step = DecideRedirect(answer.status(), answer.hasLocation());
    if (step == RedirectStep::kMissingLocation)
      return RequestFailure(request.url, MissingLocationCause(answer.status()));
    if (step == RedirectStep::kFollow) {
      // A redirect's body is dropped and its breaking off does not matter,
      // unless a bound of the whole lookup ended it.
      if (answer.overBudget() || result.end == TransferEnd::kStalled ||
          result.end == TransferEnd::kPastDeadline) {
        return RequestFailure(request.url, CauseOf(result, answer, limits));
      }
      if (number == kMaxRequestsPerLookup)
        return RequestFailure(answer.location(), RedirectLimitCause());
      Result<std::string> next = resolve_(request.url, answer.location());
      if (next.error) return RequestFailure(request.url, next.error.message());
      request.referer = RefererFor(request.url, next.value);
      request.url = std::move(next.value);
      continue;
    }

    // The final answer: from here on a failure is the read failure's cause alone.
    if (result.end != TransferEnd::kComplete || !answer.readFailure().empty())
      return CauseOf(result, answer, limits);
    if (Error error = answer.Finish(); error) return error.message();
    Response response;
    if (Error error = ReadResponse(answer.body(), response); error) return error.message();
    return FormatGeoSummary(response.Data);
  }
}

}  // namespace geotrace
