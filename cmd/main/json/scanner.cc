/*
 * Checks JSON syntax with a small state machine. Run keeps in `expect` what may come next and in
 * stack_ which containers are open, and the other methods move pos_ over one token at a time. The
 * first error ends the run. Nothing is decoded: surrogate pairs, UTF-8 and number ranges are left
 * to the code that reads the body afterwards, which relies on what is settled here, such as
 * complete escapes and matched brackets.
 */
#include "cmd/main/json/scanner.h"

#include <cstdint>
#include <vector>

#include "base/text.h"

namespace geotrace {

namespace {

constexpr char kUnexpectedEnd[] = "unexpected end of JSON input";

bool IsJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

geotrace::Error InvalidCharacter(unsigned char c, std::string_view context) {
  std::string message = "invalid character ";
  message += QuoteByte(c);
  message += ' ';
  message += context;
  return geotrace::Error(std::move(message));
}

enum class Container : std::uint8_t { kObject, kArray };

// What the scanner waits for next.
enum class Expect : std::uint8_t {
  kValue,              // a value must begin
  kFirstKeyOrClose,    // just after '{'
  kKey,                // after ',' in an object
  kColon,              // after a key
  kFirstValueOrClose,  // just after '['
  kAfterValue,         // a value has just ended
};

class Scanner {
 public:
  explicit Scanner(std::string_view body) : body_(body) {}

  geotrace::Error Run() {
    Expect expect = Expect::kValue;
    for (;;) {
      // Tested before the end-of-input check, because only here, with a value finished and no
      // container open, may the body end.
      if (expect == Expect::kAfterValue && stack_.empty()) return CheckTrailer();
      SkipSpace();
      if (AtEnd()) return geotrace::Error(kUnexpectedEnd);
      const unsigned char c = Peek();
      geotrace::Error error;
      switch (expect) {
        // A ']' is accepted only straight after '['. After a comma the state is kValue, so "[1,]"
        // fails at the bracket as a missing value.
        case Expect::kFirstValueOrClose:
          if (c == ']') {
            ++pos_;
            stack_.pop_back();
            expect = Expect::kAfterValue;
            continue;
          }
          [[fallthrough]];
        case Expect::kValue:
          error = BeginValue(expect);
          break;
        // Likewise '}' is accepted only straight after '{'; after a comma kKey demands a quote, so
        // {"a":1,} is refused.
        case Expect::kFirstKeyOrClose:
          if (c == '}') {
            ++pos_;
            stack_.pop_back();
            expect = Expect::kAfterValue;
            continue;
          }
          [[fallthrough]];
        case Expect::kKey:
          if (c != '"') return InvalidCharacter(c, "looking for beginning of object key string");
          error = ScanString();
          expect = Expect::kColon;
          break;
        case Expect::kColon:
          if (c != ':') return InvalidCharacter(c, "after object key");
          ++pos_;
          expect = Expect::kValue;
          break;
        case Expect::kAfterValue:
          error = AfterValue(expect);
          break;
      }
      // `expect` may already have moved on when a token fails; that does no harm, as the run ends
      // here.
      if (error) return error;
    }
  }

 private:
  bool AtEnd() const { return pos_ >= body_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(body_[pos_]); }
  void SkipSpace() {
    while (!AtEnd() && IsJsonSpace(Peek())) ++pos_;
  }

  geotrace::Error CheckTrailer() {
    SkipSpace();
    if (AtEnd()) return {};
    return InvalidCharacter(Peek(), "after top-level value");
  }

  geotrace::Error AfterValue(Expect& expect) {
    const unsigned char c = Peek();
    // The stack cannot be empty: Run goes to CheckTrailer instead when it is.
    const Container top = stack_.back();
    const unsigned char close = top == Container::kObject ? '}' : ']';
    if (c == ',') {
      ++pos_;
      expect = top == Container::kObject ? Expect::kKey : Expect::kValue;
      return {};
    }
    if (c == close) {
      ++pos_;
      stack_.pop_back();
      expect = Expect::kAfterValue;
      return {};
    }
    return InvalidCharacter(
        c, top == Container::kObject ? "after object key:value pair" : "after array element");
  }

  geotrace::Error BeginValue(Expect& expect) {
    const unsigned char c = Peek();
    if (c == '{' || c == '[') {
      // The size is taken before the push, so 10000 containers may be open at once and the next
      // opening bracket is refused.
      if (stack_.size() >= kMaxJsonDepth) return InvalidCharacter(c, "exceeded max depth");
      ++pos_;
      stack_.push_back(c == '{' ? Container::kObject : Container::kArray);
      expect = c == '{' ? Expect::kFirstKeyOrClose : Expect::kFirstValueOrClose;
      return {};
    }
    // Strings, numbers and literals are scanned whole in one call, so the state after them can be
    // set beforehand.
    expect = Expect::kAfterValue;
    if (c == '"') return ScanString();
    if (c == '-' || IsDigit(c)) return ScanNumber();
    if (c == 't') return ScanLiteral("true");
    if (c == 'f') return ScanLiteral("false");
    if (c == 'n') return ScanLiteral("null");
    return InvalidCharacter(c, "looking for beginning of value");
  }

  // At the opening quote; stops after the closing one.
  geotrace::Error ScanString() {
    ++pos_;
    for (;;) {
      if (AtEnd()) return geotrace::Error(kUnexpectedEnd);
      const unsigned char c = Peek();
      ++pos_;
      if (c == '"') return {};
      // Raw control characters are refused. Bytes from 0x80 up pass unexamined, so a string
      // accepted here may still hold broken UTF-8.
      if (c < 0x20) return InvalidCharacter(c, "in string literal");
      if (c != '\\') continue;
      if (AtEnd()) return geotrace::Error(kUnexpectedEnd);
      const unsigned char escape = Peek();
      ++pos_;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          continue;
        case 'u':
          // Exactly four hex digits are required, which lets the decoder read them unchecked.
          // Whether a surrogate has its partner is not looked at.
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (AtEnd()) return geotrace::Error(kUnexpectedEnd);
            if (HexDigitValue(static_cast<char>(Peek())) < 0) {
              return InvalidCharacter(Peek(), "in \\u hexadecimal character escape");
            }
          }
          continue;
        default:
          return InvalidCharacter(escape, "in string escape code");
      }
    }
  }

  // A number ends at the first byte that cannot continue it; that byte is
  // judged by whatever follows the value. Ending the body mid-number is only
  // an error where a digit is still owed.
  geotrace::Error ScanNumber() {
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) return geotrace::Error(kUnexpectedEnd);
      if (!IsDigit(Peek())) return InvalidCharacter(Peek(), "in numeric literal");
    }
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then reported
    // as an invalid character after the top-level value.
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      // At least one digit must follow the point: "1." is an unexpected end, while in "1.x" the x
      // is the offending byte.
      if (geotrace::Error error = RequireDigits("after decimal point in numeric literal")) {
        return error;
      }
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      // The sign is optional but does not count as a digit, so "1e+" still fails.
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (geotrace::Error error = RequireDigits("in exponent of numeric literal")) return error;
    }
    return {};
  }

  geotrace::Error RequireDigits(std::string_view context) {
    if (AtEnd()) return geotrace::Error(kUnexpectedEnd);
    if (!IsDigit(Peek())) return InvalidCharacter(Peek(), context);
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
    return {};
  }

  geotrace::Error ScanLiteral(std::string_view literal) {
    ++pos_;  // the first letter chose the literal
    for (std::size_t i = 1; i < literal.size(); ++i, ++pos_) {
      if (AtEnd()) return geotrace::Error(kUnexpectedEnd);
      // Names both the byte met and the one wanted: "trux" gives "invalid character 'x' in literal
      // true (expecting 'e')". A body cut off at "tru" is an unexpected end instead.
      if (Peek() != static_cast<unsigned char>(literal[i])) {
        std::string context = "in literal ";
        context += literal;
        context += " (expecting ";
        context += QuoteByte(static_cast<unsigned char>(literal[i]));
        context += ')';
        return InvalidCharacter(Peek(), context);
      }
    }
    return {};
  }

  std::string_view body_;
  std::size_t pos_ = 0;
  // One entry for each open container, innermost last. It tells AfterValue which closing bracket
  // fits and whether a key or a value follows a comma.
  std::vector<Container> stack_;
};

}  // namespace

geotrace::Error CheckJson(std::string_view body) { return Scanner(body).Run(); }

}  // namespace geotrace
