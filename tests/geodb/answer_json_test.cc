/*
 * Compares the output of AnswerJson and ErrorJson with literal strings, so field order, spacing
 * and the form of escapes all count as part of the format. Answers with and without data are
 * checked first, then a table of raw byte strings goes through both functions and back through the
 * nlohmann parser. The tests share no state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "geodb/database.h"

namespace geodb {
namespace {

TEST(AnswerJson, FoundAnswerHasTheTenFieldsInOrder) {
  Answer answer;
  answer.outcome = Outcome::kFound;
  answer.location = {.country = "Germany",
                     .city = "Berlin",
                     .prov = "Land Berlin",
                     .isp = "Example AG",
                     .asNumber = "64500",
                     .continent = "Europe",
                     .owner = "o",
                     .zipcode = "10115",
                     .timezone = "Europe/Berlin",
                     .areaCode = "030"};
  EXPECT_EQ(AnswerJson(answer),
            R"({"error":0,"error_message":"","data":{"country":"Germany","city":"Berlin",)"
            R"("prov":"Land Berlin","isp":"Example AG","asNumber":"64500","continent":"Europe",)"
            R"("owner":"o","zipcode":"10115","timezone":"Europe/Berlin","areaCode":"030"}})");
  // Coordinates where the data has them, as numbers in their shortest form.
  answer.location.coordinates = Coordinates{52.52, -0.1};
  // The closing braces in the searched text prove that the coordinates come last. Neither 52.52
  // nor -0.1 is exact in binary, so printing surplus digits would fail here.
  EXPECT_NE(AnswerJson(answer).find(R"("areaCode":"030","latitude":52.52,"longitude":-0.1}})"),
            std::string::npos)
      << AnswerJson(answer);
  answer.outcome = Outcome::kSpecialPurpose;
  // Assigning a whole new location also drops the coordinates set above, so latitude and longitude
  // disappear, while text fields left empty are still written as "".
  answer.location = {.country = "Private-Use"};
  EXPECT_EQ(AnswerJson(answer),
            R"({"error":0,"error_message":"","data":{"country":"Private-Use","city":"",)"
            R"("prov":"","isp":"","asNumber":"","continent":"","owner":"","zipcode":"",)"
            R"("timezone":"","areaCode":""}})");
}

TEST(AnswerJson, NotCoveredIsAnErrorWithItsMessage) {
  Answer answer;
  answer.outcome = Outcome::kNotCovered;
  answer.message = "no data covers 8.8.8.8";
  // An error has no "data" key at all, not an empty object.
  EXPECT_EQ(AnswerJson(answer), R"({"error":1,"error_message":"no data covers 8.8.8.8"})");
  EXPECT_EQ(ErrorJson(404, "no such path"), R"({"error":404,"error_message":"no such path"})");
}

TEST(AnswerJson, AnyBytesGiveValidJsonThatReadsBackRepaired) {
  struct Case {
    std::string raw;
    std::string decoded;  // what a JSON reader gives back
    std::string escaped;  // the string as written, quotes included
  };
  const std::string kFffd = "\xEF\xBF\xBD";
  for (const Case& c : std::initializer_list<Case>{
           {"plain", "plain", R"("plain")"},
           {"say \"hi\"", "say \"hi\"", R"("say \"hi\"")"},
           {"back\\slash", "back\\slash", R"("back\\slash")"},
           {std::string("nul\0x", 5), std::string("nul\0x", 5), R"("nul\u0000x")"},
           {"\n\t\x1f\x7f", "\n\t\x1f\x7f", R"("\u000a\u0009\u001f\u007f")"},
           {"M\xC3\xBCnchen", "M\xC3\xBCnchen", "\"M\xC3\xBCnchen\""},
           {"\xE2\x82\xAC \xF0\x9F\x8C\x8D", "\xE2\x82\xAC \xF0\x9F\x8C\x8D",
            "\"\xE2\x82\xAC \xF0\x9F\x8C\x8D\""},
           {"\xFF", kFffd, "\"" + kFffd + "\""},
           {"a\xC3", "a" + kFffd, "\"a" + kFffd + "\""},              // cut short at the end
           {"\xC0\xAF", kFffd + kFffd, "\"" + kFffd + kFffd + "\""},  // overlong
           {"\xED\xA0\x80", kFffd + kFffd + kFffd,
            "\"" + kFffd + kFffd + kFffd + "\""},  // surrogate
           {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd,
            "\"" + kFffd + kFffd + kFffd + kFffd + "\""},  // above U+10FFFF
           {"\xE2\x82\"", kFffd + kFffd + "\"", "\"" + kFffd + kFffd + "\\\"\""},
       }) {
    Answer answer;
    answer.outcome = Outcome::kFound;
    answer.location.city = c.raw;
    std::string json = AnswerJson(answer);
    EXPECT_NE(json.find("\"city\":" + c.escaped + ","), std::string::npos) << json;
    // With false as the third argument, a parse failure returns a discarded value instead of
    // throwing, so the check below can print the offending text.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json;
    EXPECT_EQ(parsed["data"]["city"], c.decoded) << json;

    // The message of an error needs the same repair as a data field, so the same bytes go through
    // this path too.
    std::string error = ErrorJson(400, c.raw);
    nlohmann::json parsedError = nlohmann::json::parse(error, nullptr, false);
    ASSERT_FALSE(parsedError.is_discarded()) << error;
    EXPECT_EQ(parsedError["error_message"], c.decoded) << error;
  }
}

}  // namespace
}  // namespace geodb
