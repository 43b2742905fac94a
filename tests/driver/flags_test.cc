/*
 * Pins down how command-line arguments turn into trace options. ParseCommandLine either ends the
 * program, with an exit status and a text for stderr, or lets it run with flag values and a
 * destination; ParseInteger reads the numbers, and BuildOptions converts the flag values for the
 * tracer. The tests are tables of inputs with expected results, and the failure messages show the
 * arguments or values concerned.
 */
#include "cmd/main/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace geotrace {
namespace {

// Written for the program name "./gt", so a test that compares with this text must parse under
// that same name.
const std::string kUsage =
    "Usage of ./gt:\n"
    "  -f int\n"
    "    \tSet the first used time-to-live, default 1 (default 1)\n"
    "  -m int\n"
    "    \tSet the max time-to-live (max number of hops) used in outgoing probe packets, default "
    "30 (default 30)\n"
    "  -q int\n"
    "    \tSet the number of probes per \"ttl\" to nqueries, default 1 (default 1)\n"
    "  -w int\n"
    "    \tSet the query timeout(ms), default 500 (default 500)\n";

TEST(UsageText, IsByteExactWithTheProgramNameAsGiven) {
  EXPECT_EQ(UsageText("./gt"), kUsage);
  // The heading with this path is 33 characters long: 9 for "Usage of ", 23 for the path and 1 for
  // the colon.
  EXPECT_EQ(UsageText("/usr/local/bin/geotrace").substr(0, 33),
            "Usage of /usr/local/bin/geotrace:");
}

struct EndCase {
  std::vector<std::string> args;
  int exitStatus;
  std::string message;  // line before the usage; empty for help
};

TEST(ParseCommandLine, ComplaintsAndHelpEndWithUsageOnStderr) {
  const EndCase cases[] = {
      {{"-h"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-h=1"}, 0, ""},
      {{"--help=yes"}, 0, ""},
      {{"-help="}, 0, ""},
      {{"-m", "3", "-h", "host"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--verbose=3", "host"}, 2, "flag provided but not defined: -verbose"},
      {{"-M", "3"}, 2, "flag provided but not defined: -M"},
      {{"---m", "3"}, 2, "bad flag syntax: ---m"},
      {{"-=3"}, 2, "bad flag syntax: -=3"},
      {{"--=3"}, 2, "bad flag syntax: --=3"},
      {{"-m"}, 2, "flag needs an argument: -m"},
      {{"-f", "2", "--w"}, 2, "flag needs an argument: -w"},
      {{"-m", "five"}, 2, "invalid value \"five\" for flag -m: parse error"},
      {{"-m="}, 2, "invalid value \"\" for flag -m: parse error"},
      {{"-q", "--"}, 2, "invalid value \"--\" for flag -q: parse error"},
      {{"-w", "08"}, 2, "invalid value \"08\" for flag -w: parse error"},
      {{"-w", "1__0"}, 2, "invalid value \"1__0\" for flag -w: parse error"},
      {{"-w", "_1"}, 2, "invalid value \"_1\" for flag -w: parse error"},
      {{"-f", "9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -f: value out of range"},
      {{"-f=-9223372036854775809"},
       2,
       "invalid value \"-9223372036854775809\" for flag -f: value out of range"},
      {{"-m", "99999999999999999999z"},
       2,
       "invalid value \"99999999999999999999z\" for flag -m: parse error"},
      {{"-m", "a\"b\\c"}, 2, "invalid value \"a\\\"b\\\\c\" for flag -m: parse error"},
      {{"-m", "\t\x1b\x7f"}, 2, "invalid value \"\\t\\x1b\\x7f\" for flag -m: parse error"},
      {{"-m", "\xC3\xA9\xC2\x9B\xFF"},
       2,
       "invalid value \"\xC3\xA9\\u009b\\xff\" for flag -m: parse error"},
      {{"-w", "-m", "h"}, 2, "invalid value \"-m\" for flag -w: parse error"},
      {{"-m", "1", "-m", "x"}, 2, "invalid value \"x\" for flag -m: parse error"},
  };
  for (const EndCase& c : cases) {
    const CommandLine outcome = ParseCommandLine("./gt", c.args);
    // A help request has no complaint line, so the usage must then stand alone, without a leading
    // line break.
    const std::string expected = c.message.empty() ? kUsage : c.message + "\n" + kUsage;
    std::string shown;
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    EXPECT_FALSE(outcome.run) << shown;
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << shown;
    EXPECT_EQ(outcome.errorText, expected) << shown;
  }
}

// The values in `flags` come in the order -m, -f, -q, -w: the arguments -f 3 -q 2 -w 900 give {30,
// 3, 2, 900}. An empty list means the defaults.
struct RunCase {
  std::vector<std::string> args;
  FlagValues flags;
  std::string destination;
};

// A leading zero selects octal, so 0500 is 5 * 64 = 320 and 010 is 8; 0x, 0b and 0o prefixes and
// single underscores between digits are accepted too. Values that make no sense for a trace, such
// as -5, still parse, because the parser checks only that the number fits int64_t.
TEST(ParseCommandLine, ScanningRulesAndValues) {
  const RunCase cases[] = {
      {{}, {}, ""},
      {{"host"}, {}, "host"},
      {{"-m", "5", "host"}, {5, 1, 1, 500}, "host"},
      {{"--m=5", "host"}, {5, 1, 1, 500}, "host"},
      {{"-m", "-1", "host"}, {-1, 1, 1, 500}, "host"},  // value may begin with a hyphen
      {{"host", "-m", "5"}, {}, "host"},                // flags after the destination are ignored
      {{"--", "-m"}, {}, "-m"},                         // "--" consumed, next is the destination
      {{"-", "x"}, {}, "-"},                            // lone hyphen is the destination
      {{"-m", "3", "-m", "7", "h"}, {7, 1, 1, 500}, "h"},  // the last one wins
      {{"-f", "3", "-q", "2", "-w", "900", "a", "b"}, {30, 3, 2, 900}, "a"},
      {{"-w", "0500", "h"}, {30, 1, 1, 320}, "h"},
      {{"-w=010"}, {30, 1, 1, 8}, ""},
      {{"-w", "0x1f4"}, {30, 1, 1, 500}, ""},
      {{"-w", "0X1F4"}, {30, 1, 1, 500}, ""},
      {{"-w", "0b101"}, {30, 1, 1, 5}, ""},
      {{"-w", "0o17"}, {30, 1, 1, 15}, ""},
      {{"-w", "1_000"}, {30, 1, 1, 1000}, ""},
      {{"-w", "0x_1f"}, {30, 1, 1, 31}, ""},
      {{"-w", "0"}, {30, 1, 1, 0}, ""},
      {{"-f", "+5"}, {30, 5, 1, 500}, ""},
      {{"-f", "-5"}, {30, -5, 1, 500}, ""},
      {{"-f", "9223372036854775807"}, {30, std::numeric_limits<int64_t>::max(), 1, 500}, ""},
      {{"-f", "-9223372036854775808"}, {30, std::numeric_limits<int64_t>::min(), 1, 500}, ""},
      {{"-f=-0x8000000000000000"}, {30, std::numeric_limits<int64_t>::min(), 1, 500}, ""},
  };
  for (const RunCase& c : cases) {
    const CommandLine outcome = ParseCommandLine("gt", c.args);
    std::string shown;
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    // Stops at the first case that doesn't parse, with its complaint, since comparing flag values
    // would tell nothing more.
    ASSERT_TRUE(outcome.run) << shown << ": " << outcome.errorText;
    EXPECT_EQ(outcome.errorText, "") << shown;
    EXPECT_EQ(outcome.flags.maxTtl, c.flags.maxTtl) << shown;
    EXPECT_EQ(outcome.flags.firstTtl, c.flags.firstTtl) << shown;
    EXPECT_EQ(outcome.flags.probes, c.flags.probes) << shown;
    EXPECT_EQ(outcome.flags.timeoutMs, c.flags.timeoutMs) << shown;
    EXPECT_EQ(outcome.destination, c.destination) << shown;
  }
}

// Syntax is judged over the whole text before size: 99999999999999999999 followed by "x" is a
// parse error although the digits alone are out of range. A 9 after a leading zero is likewise a
// parse error, as it is no octal digit. 64 binary ones would fit an unsigned 64-bit number but not
// int64_t, so they count as out of range.
TEST(ParseInteger, ReportsParseAndRangeErrorsApart) {
  struct Case {
    std::string text;
    const char* error;  // nullptr when it parses
    int64_t value;
  };
  const Case cases[] = {
      {"", "parse error", 0},
      {"+", "parse error", 0},
      {"-", "parse error", 0},
      {"0x", "parse error", 0},
      {"0b2", "parse error", 0},
      {"1_", "parse error", 0},
      {"0_7", nullptr, 7},
      {"-0", nullptr, 0},
      {"1 ", "parse error", 0},
      {"18446744073709551616", "value out of range", 0},
      {"-99999999999999999999", "value out of range", 0},
      {"0x1_0000_0000_0000_0000", "value out of range", 0},
      {"0777777777777777777777777", "value out of range", 0},
      {"0b" + std::string(64, '1'), "value out of range", 0},
      // too large, but not an integer at all: the syntax decides
      {"99999999999999999999x", "parse error", 0},
      {"99999999999999999999z", "parse error", 0},
      {"99999999999999999999_", "parse error", 0},
      {"99999999999999999999 ", "parse error", 0},
      {"0999999999999999999999999", "parse error", 0},
      {"0x" + std::string(20, 'f') + "g", "parse error", 0},
      {"-9223372036854775807", nullptr, -9223372036854775807},
  };
  for (const Case& c : cases) {
    // ParseInteger gives its reason through this string and returns no value on failure, so the
    // text is compared only in that branch.
    std::string error;
    std::optional<int64_t> value = ParseInteger(c.text, error);
    if (c.error == nullptr) {
      ASSERT_TRUE(value.has_value()) << c.text << ": " << error;
      EXPECT_EQ(*value, c.value) << c.text;
    } else {
      EXPECT_FALSE(value.has_value()) << c.text;
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

// The maximum is raised by one and the probe count lowered by one: 30 gives 31 hops and 3 probes
// give 2 retries. At the limits the result wraps, so the largest -m becomes the smallest int64_t;
// signed overflow is undefined in C++, so the arithmetic must not rely on it. An -m of -1 becomes
// 0, for which the getter returns its default of 64. Likewise a first hop of 0 reads as 1 and a
// timeout of 0 as 500.
TEST(BuildOptions, ShiftsMaxHopsAndRetriesWithWrapAround) {
  struct Case {
    FlagValues flags;
    int64_t maxHops, retries, firstHop, timeoutMs;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {{}, 31, 0, 1, 500},
      {{5, 1, 1, 500}, 6, 0, 1, 500},
      {{-1, 1, 1, 500}, 64, 0, 1, 500},  // 0 reads as unset
      {{kMax, 1, 1, 500}, kMin, 0, 1, 500},
      {{30, 1, 0, 500}, 31, -1, 1, 500},
      {{30, 1, 3, 500}, 31, 2, 1, 500},
      {{30, 1, kMin, 500}, 31, kMax, 1, 500},
      {{30, 7, 1, 320}, 31, 0, 7, 320},
      {{30, 0, 1, 0}, 31, 0, 1, 500},
  };
  for (const Case& c : cases) {
    TracerouteOptions options = BuildOptions(c.flags);
    EXPECT_EQ(options.MaxHops(), c.maxHops) << "m=" << c.flags.maxTtl;
    EXPECT_EQ(options.Retries(), c.retries) << "q=" << c.flags.probes;
    EXPECT_EQ(options.FirstHop(), c.firstHop) << "f=" << c.flags.firstTtl;
    EXPECT_EQ(options.TimeoutMs(), c.timeoutMs) << "w=" << c.flags.timeoutMs;
    EXPECT_EQ(options.PacketSize(), 52);
  }
}

}  // namespace
}  // namespace geotrace
