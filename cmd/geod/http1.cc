/*
 * Turns the bytes at the front of a connection's input into one HTTP/1.x request, a refusal with a
 * status and reason, or a request for more bytes. A single forward pass moves one position through
 * the input: empty lines, request line, header fields, then a body of known length or in chunks.
 * Each step returns false to end the pass, having already put the outcome in the shared result.
 * Field handling leaves flags behind that later decide framing, keep-alive and gzip, so the whole
 * head must be read before the body. Nothing is kept between calls, so a request that arrives in
 * pieces is scanned again from its first byte.
 */
#include "cmd/geod/http1.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace geod::http1 {
namespace {

// Some clients send a CRLF after a body; a few such lines before a request
// line are skipped, more are refused.
constexpr std::size_t kMaxEmptyLinesBefore = 4;
// Leading zeros aside, a size above kMaxBodyBytes is refused after five
// digits; the bound stops a line of zeros from growing without end.
constexpr std::size_t kMaxChunkSizeDigits = 16;

// Takes an unsigned char so that a byte of 0x80 or more matches none of the ranges, whatever the
// signedness of plain char.
bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isWhitespace(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the same storage, so the result lives as long as the argument's bytes do.
// Text of nothing but spaces and tabs becomes empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

// `lower` is in lower case.
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  // Equal sizes also keep `lower[i]` in range below. Only ASCII letters are folded, independent of
  // the locale.
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The -1 for anything else is what ends the digit loop in chunkedBody.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `each` with every non-empty element of a comma-separated list, trimmed.
template <typename Each>
void forEachListElement(std::string_view list, Each each) {
  while (true) {
    std::size_t comma = list.find(',');
    // Without a comma, `comma` is npos and substr takes the whole rest, so the last element needs
    // no special case. For "a, ,b" the calls are "a" and "b".
    std::string_view element = trimmed(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Whether an Accept-Encoding element's parameters leave its weight above 0:
// no "q" parameter, or a qvalue other than zero. A malformed qvalue counts as
// zero, so that a client is never sent what it may not have asked for.
bool weightAboveZero(std::string_view parameters) {
  while (!parameters.empty()) {
    std::size_t semicolon = parameters.find(';');
    std::string_view parameter = parameters.substr(0, semicolon);
    // Advanced before the parameter is looked at, so that the `continue` below moves on to the
    // next one instead of repeating this one.
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !equalsIgnoringCase(trimmed(parameter.substr(0, equals)), "q")) {
      continue;
    }
    // qvalue: "0" [ "." 0*3DIGIT ] or "1" [ "." 0*3"0" ]
    std::string_view q = trimmed(parameter.substr(equals + 1));
    // Five characters fit the longest form, such as "0.125". The size test before `q[1]` keeps a
    // lone "0" or "1" from being indexed past its end.
    if (q.empty() || q.size() > 5 || (q.size() > 1 && q[1] != '.')) return false;
    std::string_view decimals = q.size() > 2 ? q.substr(2) : std::string_view();
    for (char c : decimals) {
      if (c < '0' || c > '9') return false;
    }
    // True for no decimals too, so "1" and "1." count as above zero while "0" and "0." do not.
    bool decimalsZero = decimals.find_first_not_of('0') == std::string_view::npos;
    // "1.000" passes but "1.5" does not, as it exceeds 1. With a leading 0 some decimal must be
    // nonzero: "0.001" passes, "0.000" fails. Any other first character yields false.
    if (q[0] == '1') return decimalsZero;
    return q[0] == '0' && !decimalsZero;
  }
  return true;
}

std::string headTooLarge() {
  return "request header fields too large: at most " + std::to_string(kMaxHeadBytes) +
         " bytes in all";
}

// Good for one Run: the result is moved out at the end, and the position and flags are not reset.
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  Parsed Run() {
    if (!skipEmptyLines()) return std::move(result_);
    // Taken after the empty lines, so they count neither towards the head limit nor in headBytes,
    // though they are part of `consumed`.
    std::size_t headStart = pos_;
    std::string_view line;
    if (!nextLine(headStart + kMaxHeadBytes, true, line) || !requestLine(line)) {
      return std::move(result_);
    }
    if (!fieldSection(headStart + kMaxHeadBytes, false)) return std::move(result_);
    Request& request = result_.request;
    request.headBytes = pos_ - headStart;
    // Can only be judged once all fields are read. HTTP/1.0 requests may come without a Host.
    if (request.minorVersion == 1 && !sawHost_) return refuse(400, "no host header field");
    // "close" wins over "keep-alive" when both are sent. Without either, HTTP/1.1 stays open and
    // HTTP/1.0 closes.
    request.keepAlive = !close_ && (request.minorVersion == 1 || keepAliveToken_);
    request.acceptsGzip = acceptEncoding_.AcceptsGzip();
    if (chunked_) {
      if (!chunkedBody()) return std::move(result_);
    } else {
      // `pos_` is at most the input's size here, so the subtraction cannot wrap. The fresh Parsed
      // stands for kNeedMore and drops the head already read, which the next call parses again.
      if (input_.size() - pos_ < contentLength_) return Parsed();
      request.bodyBytes = contentLength_;
      request.body = input_.substr(pos_, contentLength_);
      pos_ += contentLength_;
    }
    result_.outcome = Outcome::kRequest;
    result_.consumed = pos_;
    return std::move(result_);
  }

 private:
  // The steps return false when parsing stops there: `result_` then says why
  // (kRefused) or is still kNeedMore.
  bool needMore() {
    // Clears whatever was filled in so far, so a caller told to wait sees no half-read request or
    // partly decoded body.
    result_ = Parsed();
    return false;
  }

  bool stop(int status, std::string reason) {
    // Also discards the method, on which the body limit depends. Callers that quote the limit
    // build their reason as an argument, which is evaluated before this reset.
    result_ = Parsed();
    result_.outcome = Outcome::kRefused;
    result_.status = status;
    result_.reason = std::move(reason);
    return false;
  }

  Parsed refuse(int status, std::string reason) {
    stop(status, std::move(reason));
    return std::move(result_);
  }

  bool skipEmptyLines() {
    for (std::size_t skipped = 0;; ++skipped) {
      if (pos_ >= input_.size()) return needMore();
      if (input_[pos_] == '\n') return stop(400, "bare lf in the request: lines end with crlf");
      if (input_[pos_] != '\r') return true;
      if (pos_ + 1 >= input_.size()) return needMore();
      if (input_[pos_ + 1] != '\n') return stop(400, "bare cr in the request");
      // Reached only with a full CRLF in hand: four are skipped and the fifth is refused.
      if (skipped == kMaxEmptyLinesBefore) {
        return stop(400, "too many empty lines before the request line");
      }
      pos_ += 2;
    }
  }

  // The line at pos_, without its CRLF, which must end before `limit`. Bytes
  // are checked as they come, so that a bad one is refused before the line
  // ends and a line too long when the limit is reached.
  bool nextLine(std::size_t limit, bool isRequestLine, std::string_view& line) {
    for (std::size_t i = pos_;; ++i) {
      // Tested before the end of input, so that a head which has used up its limit is refused
      // rather than waited for. The limit is exclusive and covers the CRLF: a head of exactly 8192
      // bytes, its final LF at offset 8191, still passes.
      if (i >= limit) return stop(431, headTooLarge());
      if (i >= input_.size()) return needMore();
      auto c = static_cast<unsigned char>(input_[i]);
      if (c == '\r') {
        if (i + 1 >= limit) return stop(431, headTooLarge());
        // A CR as the last byte so far may be half of a CRLF, so it is not judged until its
        // successor arrives.
        if (i + 1 >= input_.size()) return needMore();
        if (input_[i + 1] != '\n') return stop(400, "bare cr in the request");
        line = input_.substr(pos_, i - pos_);
        pos_ = i + 2;
        return true;
      }
      if (c == '\n') return stop(400, "bare lf in the request: lines end with crlf");
      // Tabs are allowed in fields only. Bytes from 0x80 up pass here in both cases; requestLine
      // refuses them in the target, and the token check refuses them in names.
      if ((c < 0x20 && c != '\t') || c == 0x7f || (isRequestLine && c == '\t')) {
        return stop(400, isRequestLine ? "control character in the request line"
                                       : "control character in a header field");
      }
    }
  }

  bool requestLine(std::string_view line) {
    std::size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) return stop(400, "malformed request line");
    std::string_view method = line.substr(0, firstSpace);
    std::string_view rest = line.substr(firstSpace + 1);
    std::size_t secondSpace = rest.find(' ');
    if (secondSpace == std::string_view::npos) return stop(400, "malformed request line");
    std::string_view target = rest.substr(0, secondSpace);
    // Takes everything after the second space, so a surplus space ends up in the version and fails
    // below: "GET /a b HTTP/1.1" leaves "b HTTP/1.1".
    std::string_view version = rest.substr(secondSpace + 1);
    if (!isToken(method)) return stop(400, "malformed request line: the method is not a token");
    if (target.empty()) return stop(400, "malformed request line");
    for (char c : target) {
      // Controls and spaces are already out; what is left is beyond ASCII.
      if (static_cast<unsigned char>(c) > 0x7e) {
        return stop(400, "request target with a byte beyond visible ascii");
      }
    }
    Request& request = result_.request;
    if (version == "HTTP/1.1") {
      request.minorVersion = 1;
    } else if (version == "HTTP/1.0") {
      request.minorVersion = 0;
    } else if (version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
               version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
      return stop(400, "http version not supported: only http/1.0 and http/1.1");
    } else {
      return stop(400, "malformed request line: no http version at its end");
    }
    request.method = method;
    request.target = target;
    return true;
  }

  // Field lines up to and including the empty line that ends them.
  bool fieldSection(std::size_t limit, bool isTrailer) {
    // Starts anew for each section, so a trailer may hold as many fields as the head. The empty
    // line at the end is not counted.
    std::size_t count = 0;
    while (true) {
      std::string_view line;
      if (!nextLine(limit, false, line)) return false;
      if (line.empty()) return true;
      if (++count > kMaxFieldCount) {
        return stop(431, "too many header fields: at most " + std::to_string(kMaxFieldCount));
      }
      if (!field(line, isTrailer)) return false;
    }
  }

  bool field(std::string_view line, bool isTrailer) {
    // `front()` needs a non-empty line, which fieldSection ensures by returning at the empty one.
    if (isWhitespace(line.front())) return stop(400, "obsolete line folding is not accepted");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return stop(400, "header field without a colon");
    if (colon == 0) return stop(400, "header field with an empty name");
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (isWhitespace(c)) return stop(400, "whitespace before the colon of a header field");
      if (!isTokenChar(static_cast<unsigned char>(c))) {
        return stop(400, "header field name is not a token");
      }
    }
    std::string_view value = trimmed(line.substr(colon + 1));
    bool isContentLength = equalsIgnoringCase(name, "content-length");
    bool isTransferEncoding = equalsIgnoringCase(name, "transfer-encoding");
    if (isTrailer) {
      // Framing in a trailer would be read by nobody, or differently by each.
      if (isContentLength || isTransferEncoding) {
        return stop(400, "content-length or transfer-encoding in the trailer section");
      }
      // Trailer fields are checked for syntax and then dropped: a Host or Connection there changes
      // nothing.
      return true;
    }
    if (isContentLength) return contentLength(value);
    if (isTransferEncoding) return transferEncoding(value);
    if (equalsIgnoringCase(name, "host")) {
      // Uses the flag rather than the stored value, so that an empty Host still counts as the
      // first one.
      if (sawHost_) return stop(400, "more than one host header field");
      sawHost_ = true;
      result_.request.host = value;
    } else if (equalsIgnoringCase(name, "connection")) {
      // Options add up over several Connection fields, since the flags are set here but not
      // cleared.
      forEachListElement(value, [this](std::string_view option) {
        if (equalsIgnoringCase(option, "close")) close_ = true;
        if (equalsIgnoringCase(option, "keep-alive")) keepAliveToken_ = true;
      });
    } else if (equalsIgnoringCase(name, "accept-encoding")) {
      acceptEncoding_.Add(value);
    }
    return true;
  }

  bool contentLength(std::string_view value) {
    if (sawContentLength_) return stop(400, "more than one content-length");
    // The mirror of the check in transferEncoding; both are needed to refuse the pair in either
    // order.
    if (chunked_) return stop(400, "content-length and transfer-encoding together");
    sawContentLength_ = true;
    if (value.empty()) return stop(400, "content-length is not a number");
    std::uint64_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return stop(400, "content-length is not a number");
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Asks beforehand whether `length * 10 + digit` fits. At 1844674407370955161 a further 5
      // gives exactly the 64-bit maximum and passes, while a 6 is refused.
      if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return stop(400, "content-length out of range");
      }
      length = length * 10 + digit;
    }
    // Compared at 64 bits before the narrowing to size_t, which therefore loses nothing.
    if (length > maxBodyBytes()) return stop(413, bodyTooLarge());
    contentLength_ = static_cast<std::size_t>(length);
    return true;
  }

  bool transferEncoding(std::string_view value) {
    if (chunked_) return stop(400, "more than one transfer-encoding");
    if (sawContentLength_) return stop(400, "content-length and transfer-encoding together");
    if (result_.request.minorVersion == 0) {
      return stop(400, "transfer-encoding in an http/1.0 request");
    }
    // Compares the whole value, so a list such as "gzip, chunked" is refused as well.
    if (!equalsIgnoringCase(value, "chunked")) {
      return stop(400, "transfer-encoding other than chunked alone");
    }
    chunked_ = true;
    return true;
  }

  // The request line comes before any field, so the method is known here.
  std::size_t maxBodyBytes() const {
    // The comparison respects case: a method sent as "post" gets the smaller bound.
    return result_.request.method == "POST" ? kMaxBodyBytes : kMaxOtherBodyBytes;
  }

  std::string bodyTooLarge() const {
    return "request body too large: at most " + std::to_string(maxBodyBytes()) + " bytes";
  }

  // Chunks up to the last (size 0), then the trailer section. Sizes are hex
  // digits alone: chunk extensions are refused.
  bool chunkedBody() {
    std::size_t total = 0;
    while (true) {
      std::size_t size = 0;
      std::size_t digits = 0;
      for (;; ++pos_) {
        if (pos_ >= input_.size()) return needMore();
        int digit = hexValue(input_[pos_]);
        if (digit < 0) break;
        if (++digits > kMaxChunkSizeDigits) return stop(400, "chunk size of too many digits");
        size = size * 16 + static_cast<std::size_t>(digit);
        // Checked after every digit, so `size` stays small enough for the next multiplication not
        // to overflow. `total` never exceeds the limit, so the subtraction cannot wrap. With 65000
        // bytes of a POST decoded, 536 remain: "218" (536) passes and "219" (537) is refused.
        if (size > maxBodyBytes() - total) return stop(413, bodyTooLarge());
      }
      if (input_[pos_] == ';') return stop(400, "chunk extensions are not accepted");
      if (digits == 0 || input_[pos_] != '\r') return stop(400, "invalid chunk size");
      if (pos_ + 1 >= input_.size()) return needMore();
      if (input_[pos_ + 1] != '\n') return stop(400, "bare cr in the request");
      pos_ += 2;
      if (size == 0) break;
      std::size_t available = input_.size() - pos_;
      // Equality also waits, as the byte after the data is read next. For a chunk of 5, 5 bytes
      // wait, 6 allow the CR to be checked, and 7 complete it.
      if (available <= size) return needMore();
      if (input_[pos_ + size] != '\r') return stop(400, "chunk data not followed by crlf");
      if (available == size + 1) return needMore();
      if (input_[pos_ + size + 1] != '\n') return stop(400, "chunk data not followed by crlf");
      total += size;
      // Chunks are not contiguous in the input, so they are copied together here, whereas a
      // Content-Length body stays a view.
      result_.chunkedBody.append(input_.substr(pos_, size));
      pos_ += size + 2;
    }
    result_.request.bodyBytes = total;
    // The limit is counted from the trailer's own start, because the chunks before it may already
    // exceed a head's size.
    return fieldSection(pos_ + kMaxHeadBytes, true);
  }

  std::string_view input_;
  std::size_t pos_ = 0;
  Parsed result_;
  bool sawHost_ = false;
  bool sawContentLength_ = false;
  // Stays 0 when no length is given, so a request without framing fields has an empty body and is
  // complete at the end of its head.
  std::size_t contentLength_ = 0;
  bool chunked_ = false;
  bool close_ = false;
  bool keepAliveToken_ = false;
  AcceptEncoding acceptEncoding_;
};

}  // namespace

Parsed Parse(std::string_view input) { return Parser(input).Run(); }

void AcceptEncoding::Add(std::string_view fieldValue) {
  forEachListElement(fieldValue, [this](std::string_view element) {
    std::size_t semicolon = element.find(';');
    std::string_view coding = trimmed(element.substr(0, semicolon));
    Weight weight =
        semicolon == std::string_view::npos || weightAboveZero(element.substr(semicolon + 1))
            ? Weight::kAboveZero
            : Weight::kZero;
    // Stays null for codings other than these, such as "br", whose weights are then ignored.
    Weight* slot = nullptr;
    if (equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip")) {
      slot = &gzip_;
    } else if (coding == "*") {
      slot = &anyCoding_;
    }
    // Named twice, the higher weight counts.
    if (slot != nullptr && *slot != Weight::kAboveZero) *slot = weight;
  });
}

bool AcceptEncoding::AcceptsGzip() const {
  // An explicit gzip entry overrides the wildcard: "gzip;q=0, *" gives false, "*;q=0.5" alone
  // gives true, and no field at all gives false.
  return gzip_ != Weight::kUnset ? gzip_ == Weight::kAboveZero : anyCoding_ == Weight::kAboveZero;
}

}  // namespace geod::http1
