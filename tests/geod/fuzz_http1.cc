// Feeds arbitrary bytes to the HTTP/1.1 request parser and checks what must
// hold for every input: a request takes bytes and its views lie in what it
// took, which alone parses to the same request; a refusal is 400, 413 or 431
// with a reason; and a prefix never gets further than the whole (a prefix
// refused means the whole refused the same way, a whole still waiting means
// the prefix waits too), so that reading more never changes an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/geod/http1.h"

namespace {

using geod::http1::Outcome;
using geod::http1::Parse;
using geod::http1::Parsed;
using geod::http1::Request;

void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool sameRequest(const Request& a, const Request& b) {
  return a.method == b.method && a.target == b.target && a.host == b.host &&
         a.minorVersion == b.minorVersion && a.keepAlive == b.keepAlive &&
         a.acceptsGzip == b.acceptsGzip && a.headBytes == b.headBytes && a.bodyBytes == b.bodyBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Parsed parsed = Parse(input);
  check(parsed.consumed <= input.size());
  switch (parsed.outcome) {
    case Outcome::kNeedMore:
      check(parsed.consumed == 0 && parsed.status == 0);
      break;
    case Outcome::kRefused:
      check(parsed.consumed == 0);
      check(parsed.status == 400 || parsed.status == 413 || parsed.status == 431);
      check(!parsed.reason.empty());
      break;
    case Outcome::kRequest: {
      const Request& request = parsed.request;
      check(parsed.consumed > 0);
      std::string_view taken = input.substr(0, parsed.consumed);
      check(!request.method.empty() && inside(request.method, taken));
      check(!request.target.empty() && inside(request.target, taken));
      check(inside(request.host, taken));
      check(request.minorVersion == 0 || request.minorVersion == 1);
      check(request.headBytes <= geod::http1::kMaxHeadBytes);
      check(request.bodyBytes <= geod::http1::kMaxBodyBytes);
      check(request.headBytes + request.bodyBytes <= parsed.consumed);
      Parsed alone = Parse(taken);
      check(alone.outcome == Outcome::kRequest && alone.consumed == parsed.consumed);
      check(sameRequest(alone.request, request));
      // One byte short of what it took, a request is not complete.
      check(Parse(taken.substr(0, taken.size() - 1)).outcome == Outcome::kNeedMore);
      break;
    }
  }
  if (!input.empty()) {
    Parsed prefix = Parse(input.substr(0, input.size() - 1));
    if (prefix.outcome == Outcome::kRefused) {
      check(parsed.outcome == Outcome::kRefused && parsed.status == prefix.status &&
            parsed.reason == prefix.reason);
    }
    if (prefix.outcome == Outcome::kRequest) {
      check(parsed.outcome == Outcome::kRequest && parsed.consumed == prefix.consumed);
    }
    if (parsed.outcome == Outcome::kNeedMore) check(prefix.outcome == Outcome::kNeedMore);
  }
  return 0;
}
