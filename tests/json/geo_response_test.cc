/*
 * Runs ReadResponse over tables of bodies and compares both the exact error text and the whole
 * resulting record. One parameterised test serves three tables: malformed bodies, which leave the
 * record empty; bodies that read without error; and well-formed bodies with a value of the wrong
 * type, which still fill the other fields. A separate test repeats bodies near the nesting limit
 * on a thread with a small stack, passing its results back through a global that is read after the
 * thread is joined.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "cmd/main/json/response.h"

namespace geotrace {
namespace {

// One row of a table. A new row needs only these four members, and the same test body judges it
// whichever table it stands in.
struct Case {
  // Becomes the last part of the gtest name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char* name;
  // A std::string rather than a C string because some bodies contain a NUL byte. Those rows give
  // the length themselves: std::string("{}\0", 3) keeps all three bytes, where the bare literal
  // would end after the second brace.
  std::string body;
  std::string error;  // empty: reading must succeed
  Response expected;  // the record after reading, on either outcome
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failing
// row would be shown as a dump of the struct's raw bytes instead of its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds prefix, then the given number of opening brackets, the same number of closing ones, then
// suffix. Nested(2, "{", "}") gives {[[]]}. Containers opened in the prefix add to the depth: a
// prefix of {"data":{"x": opens two, so 9998 levels make 10000 in all, and 9999 make 10001.
std::string Nested(std::size_t levels, std::string_view prefix = "", std::string_view suffix = "") {
  std::string body(prefix);
  body.append(levels, '[');
  body.append(levels, ']');
  body.append(suffix);
  return body;
}

// `pairs` times an object whose member holds an array, then `tail`.
std::string MixedNesting(std::size_t pairs, std::string_view tail) {
  // Nothing is closed, so the result is incomplete unless the tail closes it. Each pair adds two
  // levels: MixedNesting(2, "{") gives {"a":[{"a":[{ and is five levels deep.
  std::string body;
  for (std::size_t i = 0; i < pairs; ++i) body += R"({"a":[)";
  body += tail;
  return body;
}

// Has no state of its own. It exists so that the tables can be attached to the same test body by
// separate instantiations.
class ReadResponseTest : public testing::TestWithParam<Case> {};

TEST_P(ReadResponseTest, GivesExactOutcome) {
  const Case& c = GetParam();
  // Starts from a default record, so an expected value of {} states that reading left nothing
  // behind.
  Response response;
  const Error error = ReadResponse(c.body, response);
  // An empty error text in the row means success. The expectation here is not fatal, so an
  // unwanted error is printed and the record is still compared below.
  if (c.error.empty()) {
    EXPECT_FALSE(error) << error.message();
  } else {
    // Fatal, unlike the branch above: if no error came back there is no message to compare, and
    // the test stops before the record is looked at.
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), c.error);
  }
  // Compared after failures too, because the outcome differs by kind of error. A malformed body
  // must leave the record empty, while for {"error":4,"error":2.0} the 4 has to survive the
  // refused second value.
  EXPECT_EQ(response, c.expected);
}

// Malformed bodies fill nothing, even when a complete object comes first.
const Case kMalformed[] = {
    {"Empty", "", "unexpected end of JSON input", {}},
    {"OnlySpace", " \t\r\n", "unexpected end of JSON input", {}},
    {"HtmlPage",
     "<html><body>502</body></html>",
     "invalid character '<' looking for beginning of value",
     {}},
    {"LeadingPlus", "+1", "invalid character '+' looking for beginning of value", {}},
    {"BadAfterColon", R"({"error":})", "invalid character '}' looking for beginning of value", {}},
    {"BadAfterBracket", "[x]", "invalid character 'x' looking for beginning of value", {}},
    {"BadAfterArrayComma", "[1,]", "invalid character ']' looking for beginning of value", {}},
    {"BackslashAtTop", "\\", "invalid character '\\\\' looking for beginning of value", {}},
    {"ApostropheAtTop", "'a'", "invalid character '\\'' looking for beginning of value", {}},
    {"NonStringKey",
     "{1:2}",
     "invalid character '1' looking for beginning of object key string",
     {}},
    {"CommaBeforeClose",
     R"({"error":1,})",
     "invalid character '}' looking for beginning of object key string",
     {}},
    {"SingleQuotedKey",
     "{'error':1}",
     "invalid character '\\'' looking for beginning of object key string",
     {}},
    {"MissingColon", R"({"error" 1})", "invalid character '1' after object key", {}},
    {"MissingComma",
     R"({"error":1 "data":{}})",
     "invalid character '\"' after object key:value pair",
     {}},
    {"BracketClosesObject",
     R"({"error":1])",
     "invalid character ']' after object key:value pair",
     {}},
    {"MissingArrayComma", "[1 2]", "invalid character '2' after array element", {}},
    {"BraceClosesArray", "[1}", "invalid character '}' after array element", {}},
    {"TextAfterObject",
     R"({"data":{"city":"Berlin"}} x)",
     "invalid character 'x' after top-level value",
     {}},
    {"SecondObject", "{}{}", "invalid character '{' after top-level value", {}},
    {"LeadingZero", "01", "invalid character '1' after top-level value", {}},
    {"HighByteAfterObject", "{}\xff", "invalid character '\\xff' after top-level value", {}},
    {"NulAfterObject",
     std::string("{}\0", 3),
     "invalid character '\\x00' after top-level value",
     {}},
    {"DelAfterObject", "{}\x7f", "invalid character '\\x7f' after top-level value", {}},
    {"RawTabInString", "\"a\tb\"", "invalid character '\\t' in string literal", {}},
    {"RawNewlineInKey", "{\"ci\nty\":1}", "invalid character '\\n' in string literal", {}},
    {"RawNulInString", std::string("\"\0\"", 3), "invalid character '\\x00' in string literal", {}},
    {"UnknownEscape", R"("\x41")", "invalid character 'x' in string escape code", {}},
    {"EscapedApostrophe", R"("\'")", "invalid character '\\'' in string escape code", {}},
    {"BadHexDigit", R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", {}},
    {"ShortHexEscape",
     R"("\u12")",
     "invalid character '\"' in \\u hexadecimal character escape",
     {}},
    {"MinusAlone", "-x", "invalid character 'x' in numeric literal", {}},
    {"MinusInArray", "[-]", "invalid character ']' in numeric literal", {}},
    {"DotWithoutDigit", "1.x", "invalid character 'x' after decimal point in numeric literal", {}},
    {"DotThenExponent", "1.e5", "invalid character 'e' after decimal point in numeric literal", {}},
    {"ExponentWithoutDigit", "1ex", "invalid character 'x' in exponent of numeric literal", {}},
    {"SignedExponentWithoutDigit",
     "[1E+]",
     "invalid character ']' in exponent of numeric literal",
     {}},
    {"MisspeltTrue", "trUe", "invalid character 'U' in literal true (expecting 'u')", {}},
    {"TrueCutShort", "[t]", "invalid character ']' in literal true (expecting 'r')", {}},
    {"MisspeltFalse", "fals3", "invalid character '3' in literal false (expecting 'e')", {}},
    {"MisspeltNull", "nUll", "invalid character 'U' in literal null (expecting 'u')", {}},
    {"NullAsValue", R"({"data":nil})", "invalid character 'i' in literal null (expecting 'u')", {}},
    {"LiteralThenLetter", "truex", "invalid character 'x' after top-level value", {}},
    {"EndInKey", R"({"err)", "unexpected end of JSON input", {}},
    {"EndAfterKey", R"({"error")", "unexpected end of JSON input", {}},
    {"EndAfterMember", R"({"error":1)", "unexpected end of JSON input", {}},
    {"EndInArray", "[1,", "unexpected end of JSON input", {}},
    {"EndInEscape", "\"\\", "unexpected end of JSON input", {}},
    {"EndInHexEscape", R"("\u12)", "unexpected end of JSON input", {}},
    {"EndAfterMinus", "-", "unexpected end of JSON input", {}},
    {"EndAfterDot", "1.", "unexpected end of JSON input", {}},
    {"EndAfterExponentSign", "1e-", "unexpected end of JSON input", {}},
    {"EndInLiteral", "nul", "unexpected end of JSON input", {}},
    {"MalformedAfterGoodFields",
     R"({"error":7,"data":{"city":"Berlin"},})",
     "invalid character '}' looking for beginning of object key string",
     {}},
    {"TenThousandAndOneLevels", Nested(10001), "invalid character '[' exceeded max depth", {}},
    {"TooDeepUnderData",
     Nested(9999, R"({"data":{"x":)", "}}"),
     "invalid character '[' exceeded max depth",
     {}},
};
// The first argument prefixes the test names and the lambda supplies their ending, so the first
// row runs as Malformed/ReadResponseTest.GivesExactOutcome/Empty. Without the lambda the rows
// would be numbered, and inserting one would rename those after it.
INSTANTIATE_TEST_SUITE_P(Malformed, ReadResponseTest, testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

const Case kDecoded[] = {
    {"Null", "null", "", {}},
    {"EmptyObject", " {} ", "", {}},
    {"AllFields",
     R"({"error":0,"error_message":"ok","data":{"continent":"Europe","country":"Germany",)"
     R"("owner":"O","isp":"Telekom","zipcode":"10115","timezone":"Europe/Berlin",)"
     R"("areaCode":"030","asNumber":"3320","prov":"Berlin","city":"Berlin"}})",
     "",
     {.Error = 0,
      .ErrorMessage = "ok",
      .Data = {.Continent = "Europe",
               .Country = "Germany",
               .Owner = "O",
               .Isp = "Telekom",
               .Zipcode = "10115",
               .Timezone = "Europe/Berlin",
               .AreaCode = "030",
               .AsNumber = "3320",
               .Prov = "Berlin",
               .City = "Berlin"}}},
    {"KeysInAnyOrderWithCommas",
     R"({"data":{"city":"A, B","country":"C"},"error":-3})",
     "",
     {.Error = -3, .Data = {.Country = "C", .City = "A, B"}}},
    {"CapitalisedKeyInData",
     R"({"data":{"COUNTRY":"DE","aReAcOdE":"030"}})",
     "",
     {.Data = {.Country = "DE", .AreaCode = "030"}}},
    {"CapitalisedDataKey",
     R"({"DATA":{"city":"Berlin"},"Error_Message":"m"})",
     "",
     {.ErrorMessage = "m", .Data = {.City = "Berlin"}}},
    {"UnderscoredAsNumberIgnored", R"({"data":{"as_number":"AS3320"}})", "", {}},
    {"LongSMatchesS",
     "{\"data\":{\"a\xC5\xBFNumber\":\"1\",\"i\xC5\xBFP\":\"T\"},\"error_me\xC5\xBF\xC5\xBF"
     "age\":\"m\"}",
     "",
     {.ErrorMessage = "m", .Data = {.Isp = "T", .AsNumber = "1"}}},
    {"LongSEscapedMatches", R"({"data":{"i\u017fp":"T"}})", "", {.Data = {.Isp = "T"}}},
    {"OtherNonAsciiMatchesNothing", R"({"data":{"\u0131sp":"T","cit\u00ff":"x"}})", "", {}},
    {"KeyEscapesResolved", R"({"data":{"\u0063ity":"Berlin"}})", "", {.Data = {.City = "Berlin"}}},
    {"UnknownMembersAtAnyDepth",
     R"({"x":{"y":[[{"data":{"city":"no"}}]],"s":"}]"},"data":{"extra":[1,{"a":"b"}],"city":"ok"},"z":[]})",
     "",
     {.Data = {.City = "ok"}}},
    {"DuplicateKeyLastWins",
     R"({"error":1,"error":2,"data":{"city":"a","CITY":"b"}})",
     "",
     {.Error = 2, .Data = {.City = "b"}}},
    {"SecondDataMerges",
     R"({"data":{"city":"a","country":"b"},"data":{"city":"c"}})",
     "",
     {.Data = {.Country = "b", .City = "c"}}},
    {"NullLeavesFields",
     R"({"error":5,"error":null,"data":{"city":"a","city":null},"data":null,"error_message":null})",
     "",
     {.Error = 5, .Data = {.City = "a"}}},
    {"DataNull", R"({"data":null})", "", {}},
    {"ErrorExtremes", R"({"error":-9223372036854775808})", "", {.Error = INT64_MIN}},
    {"ErrorLargest", R"({"error":9223372036854775807})", "", {.Error = INT64_MAX}},
    {"ErrorMinusZero", R"({"error":-0})", "", {}},
    {"EscapesResolved",
     R"({"error_message":"q\"b\\s\/\b\f\n\r\t"})",
     "",
     {.ErrorMessage = "q\"b\\s/\b\f\n\r\t"}},
    {"UnicodeEscape",
     R"({"data":{"city":"K\u00f6ln \u00e9\u20AC"}})",
     "",
     {.Data = {.City = "K\xC3\xB6ln \xC3\xA9\xE2\x82\xAC"}}},
    {"SurrogatePair",
     R"({"data":{"city":"\ud83d\ude00"}})",
     "",
     {.Data = {.City = "\xF0\x9F\x98\x80"}}},
    {"LoneSurrogates",
     R"({"data":{"city":"\ud800|\udc00|\ud800\u0041|\ud800\ud800\udc00"}})",
     "",
     {.Data = {.City = "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"
                       "A|\xEF\xBF\xBD\xF0\x90\x80\x80"}}},
    {"RawValidUtf8Kept",
     "{\"data\":{\"city\":\"M\xC3\xBCnchen \xF0\x9F\x98\x80\"}}",
     "",
     {.Data = {.City = "M\xC3\xBCnchen \xF0\x9F\x98\x80"}}},
    {"RawFF",
     "{\"data\":{\"city\":\"a\xFF"
     "b\"}}",
     "",
     {.Data = {.City = "a\xEF\xBF\xBD"
                       "b"}}},
    // One U+FFFD per maximal invalid subpart.
    {"InvalidUtf8Repaired",
     "{\"data\":{\"city\":\"\xC0\xAF|\xE0\x80\x80|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82"
     "A|\xF0\x9F\x98|\x80\"}}",
     "",
     {.Data = {.City = "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
                       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
                       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD"
                       "A|"
                       "\xEF\xBF\xBD|\xEF\xBF\xBD"}}},
    {"InvalidUtf8InKeyStillSkipped",
     "{\"c\xFFity\":1,\"data\":{\"city\":\"x\"}}",
     "",
     {.Data = {.City = "x"}}},
    {"TenThousandLevelsUnderData",
     Nested(9998, R"({"data":{"x":)", R"(,"city":"deep"}})"),
     "",
     {.Data = {.City = "deep"}}},
};
// The prefix must differ from those of the other instantiations of this test. It also lets the
// same row name appear in two tables without a clash.
INSTANTIATE_TEST_SUITE_P(Decoded, ReadResponseTest, testing::ValuesIn(kDecoded),
                         [](const auto& info) { return std::string(info.param.name); });

// A mismatch leaves its field alone, the rest is still applied, and the first
// mismatch in document order is reported.
const Case kMismatch[] = {
    {"TopLevelArray", "[]", "cannot read array into value of type Response", {}},
    {"TopLevelString", R"("x")", "cannot read string into value of type Response", {}},
    {"TopLevelNumber", "12", "cannot read number into value of type Response", {}},
    {"TopLevelBool", "false", "cannot read bool into value of type Response", {}},
    {"TenThousandLevels", Nested(10000), "cannot read array into value of type Response", {}},
    {"AsNumberAsNumber",
     R"({"data":{"country":"DE","asNumber":3320,"city":"Berlin"},"error":1})",
     "cannot read number into field geoData.data.asNumber of type string",
     {.Error = 1, .Data = {.Country = "DE", .City = "Berlin"}}},
    {"CapitalisedKeyNamedAsDeclared",
     R"({"DATA":{"ASNUMBER":true}})",
     "cannot read bool into field geoData.data.asNumber of type string",
     {}},
    {"TextFieldObject",
     R"({"data":{"city":{"a":[1,"}"]},"prov":"P"}})",
     "cannot read object into field geoData.data.city of type string",
     {.Data = {.Prov = "P"}}},
    {"TextFieldArray",
     R"({"data":{"zipcode":[1,[2]]}})",
     "cannot read array into field geoData.data.zipcode of type string",
     {}},
    {"ErrorMessageNumber",
     R"({"error_message":5})",
     "cannot read number into field Response.error_message of type string",
     {}},
    {"ErrorString",
     R"({"error":"1"})",
     "cannot read string into field Response.error of type int64",
     {}},
    {"ErrorBool",
     R"({"error":true})",
     "cannot read bool into field Response.error of type int64",
     {}},
    {"ErrorObject",
     R"({"error":{}})",
     "cannot read object into field Response.error of type int64",
     {}},
    {"ErrorFraction",
     R"({"error":1.5})",
     "cannot read number 1.5 into field Response.error of type int64",
     {}},
    {"ErrorExponent",
     R"({"error":1e3})",
     "cannot read number 1e3 into field Response.error of type int64",
     {}},
    {"ErrorNegativeZeroFraction",
     R"({"error":-0.0})",
     "cannot read number -0.0 into field Response.error of type int64",
     {}},
    {"ErrorTwoToThe63",
     R"({"error":9223372036854775808})",
     "cannot read number 9223372036854775808 into field Response.error of type int64",
     {}},
    {"ErrorBelowMinimum",
     R"({"error":-9223372036854775809})",
     "cannot read number -9223372036854775809 into field Response.error of type int64",
     {}},
    {"ErrorFarTooLarge",
     R"({"error":123456789012345678901234567890})",
     "cannot read number 123456789012345678901234567890 into field Response.error of type int64",
     {}},
    {"MismatchKeepsEarlierValue",
     R"({"error":4,"error":2.0})",
     "cannot read number 2.0 into field Response.error of type int64",
     {.Error = 4}},
    {"DataArray",
     R"({"data":[{"city":"x"}],"error":3})",
     "cannot read array into field Response.data of type geoData",
     {.Error = 3}},
    {"DataString",
     R"({"data":"Berlin"})",
     "cannot read string into field Response.data of type geoData",
     {}},
    {"FirstOfTwoMismatches",
     R"({"error":"x","data":{"city":1}})",
     "cannot read string into field Response.error of type int64",
     {}},
    {"FirstOfTwoMismatchesReversed",
     R"({"data":{"city":1},"error":"x"})",
     "cannot read number into field geoData.data.city of type string",
     {}},
    {"MismatchThenMalformed",
     R"({"error":"x"} ])",
     "invalid character ']' after top-level value",
     {}},
};
// Syntax errors take precedence over the mismatches in these rows: {"error":"x"} ]) has a wrong
// type first, yet the row expects the message about the stray bracket. For the int64 field a
// refused number is quoted as written, so 1e3 and -0.0 are refused although their values are
// whole, and 9223372036854775808 is refused for being one above the maximum.
INSTANTIATE_TEST_SUITE_P(Mismatch, ReadResponseTest, testing::ValuesIn(kMismatch),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs `work` on a thread whose whole stack is `stack_bytes`, so that any
// recursion per nesting level overflows it.
void RunOnSmallStack(std::size_t stack_bytes, void (*work)()) {
  // Uses pthreads directly because std::thread has no way to set a stack size.
  pthread_attr_t attr;
  // The pthread calls return an error number rather than setting errno, hence the comparisons with
  // 0. A failure here only leaves this function; the calling test goes on and fails when it finds
  // too few messages.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The size must be set before the thread is created, and the call refuses values below the
  // platform's minimum stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  // pthread_create wants a function taking and returning void*, while work takes nothing. A lambda
  // without captures converts to such a function pointer, and the pointer to work travels as the
  // thread's argument and is cast back here.
  auto trampoline = [](void* arg) -> void* {
    reinterpret_cast<void (*)()>(arg)();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, reinterpret_cast<void*>(work)), 0);
  // The attributes are read when the thread is created, so they can be released while it is still
  // running.
  pthread_attr_destroy(&attr);
  // Waiting here does two jobs: the thread has finished before the caller goes on, and everything
  // it wrote is visible to the caller without a lock.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Carries results out of the small-stack thread. The work is passed as a plain function pointer,
// so its lambda cannot capture a local variable of the test and has to write to a global.
struct DeepOutcome {
  // One entry per body, in the order the bodies are read; the comparison at the end relies on that
  // order.
  std::vector<std::string> messages;
};
// Written by the worker thread and read by the test after the join, so the two never touch it at
// the same time.
DeepOutcome deep_outcome;

TEST(ReadResponseDepth, DeepNestingNeedsNoStack) {
  // Cleared first because the global outlives the test: when gtest repeats tests in one process,
  // the messages of the earlier run would still be there.
  deep_outcome = {};
  // 10000 levels at even 16 bytes a level would need 160 KiB.
  RunOnSmallStack(64 * 1024, [] {
    // The bodies sit on both sides of the limit of 10000. MixedNesting(5000, "{") opens 2 * 5000 +
    // 1 = 10001 levels, so its last brace is one too many. The final body opens 1 + 9999 = 10000
    // levels, which is allowed, but has 9999 + 2 = 10001 closing brackets, so the extra one comes
    // after the complete value.
    const std::string bodies[] = {
        Nested(10000),
        Nested(10001),
        Nested(9998, R"({"data":{"x":)", R"(,"city":"deep"}})"),
        Nested(9998, R"({"data":{"city":)", "}}"),
        MixedNesting(5000, "{"),
        Nested(9999, "[", "]]"),
    };
    for (const std::string& body : bodies) {
      // A new record for each body, so a city read from one cannot turn up in the message of the
      // next.
      Response response;
      const Error error = ReadResponse(body, response);
      // On success the city is added to the message. In the third body it stands behind the deep
      // value, so "ok deep" shows that reading went on correctly after skipping 10000 levels.
      deep_outcome.messages.push_back(error ? error.message() : "ok " + response.Data.City);
    }
  });
  const std::vector<std::string> expected = {
      "cannot read array into value of type Response",
      "invalid character '[' exceeded max depth",
      "ok deep",
      "cannot read array into field geoData.data.city of type string",
      "invalid character '{' exceeded max depth",
      "invalid character ']' after top-level value",
  };
  // The comparison is made on the test's own thread, with its normal stack, so gtest's printing
  // does not use up the small one.
  EXPECT_EQ(deep_outcome.messages, expected);
}

}  // namespace
}  // namespace geotrace
