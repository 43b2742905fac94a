#pragma once

// One answer of the service as a lookup (or the map's POST) reads it: the
// status, Location and encoding of the final answer, its body decoded and
// capped, every byte counted against the whole exchange's budget, and the
// text of whatever ended it early.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "cmd/main/geo/http_rules.h"
#include "cmd/main/geo/settings.h"
#include "cmd/main/geo/transfer.h"

namespace geotrace {

namespace answer_detail {

inline std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The three digits after the status line's first blank; 0 if they are not digits.
inline long StatusOf(std::string_view statusLine) {
  auto space = statusLine.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view code = statusLine.substr(space + 1, 3);
  long value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace answer_detail

/// One answer as the lookup reads it: status, Location and encoding of the
/// final (non-interim) answer, its body decoded and capped, and every byte
/// counted against the whole lookup's budget.
class AnswerReader final : public AnswerSink {
 public:
  AnswerReader(const GeoLimits& limits, std::size_t& received)
      : limits_(limits), received_(received) {}

  bool OnHeaderLine(std::string_view line) override {
    if (!Count(line.size())) return false;
    if (headersDone_) {
      sawTrailers_ = true;
      return true;
    }
    sawHeaderLine_ = true;
    if (StartsWithIgnoringAsciiCase(line, "http/")) {
      // A new status line: an interim answer may have come before.
      status_ = answer_detail::StatusOf(line);
      hasLocation_ = false;
      location_.clear();
      gzip_ = false;
      return true;
    }
    if (answer_detail::Trim(line).empty()) {
      if (status_ >= 200) {
        headersDone_ = true;
        discardBody_ = DecideRedirect(status_, hasLocation_) == RedirectStep::kFollow;
        if (gzip_ && !discardBody_) decoder_ = std::make_unique<GzipDecoder>();
      }
      return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = line.substr(0, colon);
    std::string_view value = answer_detail::Trim(line.substr(colon + 1));
    if (EqualsIgnoringAsciiCase(name, "location")) {
      // The first non-empty one counts (h2 sends the name in lower case).
      if (!hasLocation_ && !value.empty()) {
        hasLocation_ = true;
        location_ = std::string(value);
      }
    } else if (EqualsIgnoringAsciiCase(name, "content-encoding")) {
      gzip_ = EqualsIgnoringAsciiCase(value, "gzip");
    }
    return true;
  }

  bool OnBodyBytes(std::string_view bytes) override {
    if (!Count(bytes.size())) return false;
    sawBody_ = true;
    if (discardBody_) return true;
    if (!bodyError_.empty()) {
      // Keep reading a bad body to its end so the connection can serve the
      // next lookup, but not without bound.
      drainedAfterError_ += bytes.size();
      return drainedAfterError_ <= limits_.maxBodyBytes;
    }
    if (decoder_) {
      if (Error error = decoder_->Feed(bytes, body_, limits_.maxBodyBytes); error) {
        bodyError_ = error.message();
        if (error.message() == BodyTooLargeCause(limits_.maxBodyBytes)) return false;
      }
      return true;
    }
    if (!AppendCapped(body_, bytes, limits_.maxBodyBytes)) {
      bodyError_ = BodyTooLargeCause(limits_.maxBodyBytes);
      return false;
    }
    return true;
  }

  bool headersDone() const { return headersDone_; }
  long status() const { return status_; }
  bool hasLocation() const { return hasLocation_; }
  const std::string& location() const { return location_; }
  const std::string& body() const { return body_; }
  /// The received-bytes cap was hit: ends the lookup wherever it happened.
  bool overBudget() const { return overBudget_; }
  /// Why the answer could not be read, or empty.
  const std::string& readFailure() const { return overBudget_ ? budgetCause_ : bodyError_; }

  /// The gzip end check: a compressed body must end with a whole member.
  Error Finish() const { return decoder_ ? decoder_->Finish() : Error(); }

  AnswerPhase Phase(bool inputSeen) const {
    if (sawTrailers_) return AnswerPhase::kTrailers;
    if (sawBody_) return AnswerPhase::kBody;
    if (headersDone_) return AnswerPhase::kNothingYet;  // all headers, then silence
    return sawHeaderLine_ || inputSeen ? AnswerPhase::kHeaders : AnswerPhase::kNothingYet;
  }

 private:
  bool Count(std::size_t bytes) {
    if (bytes > limits_.maxReceivedBytes - received_) {
      overBudget_ = true;
      budgetCause_ = ReceivedCapCause(limits_);
      return false;
    }
    received_ += bytes;
    return true;
  }

  const GeoLimits& limits_;
  std::size_t& received_;

  bool sawHeaderLine_ = false;
  long status_ = 0;
  bool hasLocation_ = false;
  std::string location_;
  bool gzip_ = false;
  bool headersDone_ = false;
  bool sawBody_ = false;
  bool sawTrailers_ = false;

  bool discardBody_ = false;  // a redirect's body: read and dropped
  std::unique_ptr<GzipDecoder> decoder_;
  std::string body_;
  std::string bodyError_;
  std::size_t drainedAfterError_ = 0;
  bool overBudget_ = false;
  std::string budgetCause_;
};

inline std::string CauseOf(const TransferResult& result, const AnswerReader& answer,
                           const GeoLimits& limits) {
  if (!answer.readFailure().empty()) return answer.readFailure();
  switch (result.end) {
    case TransferEnd::kStalled:
      return StallCause(limits);
    case TransferEnd::kPastDeadline:
      return DeadlineCause(limits, answer.Phase(result.inputSeen));
    case TransferEnd::kFailed:
    case TransferEnd::kStoppedByAnswer:
      if (!result.cause.empty()) return result.cause;
      break;
    case TransferEnd::kComplete:
      break;
  }
  return "the answer ended before its headers were complete";
}

}  // namespace geotrace
