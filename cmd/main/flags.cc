/*
 * Turns the argument list into a CommandLine, and its flag values into the tracer's options. The
 * table kFlags drives both the parsing and the usage text: ParseCommandLine looks a name up there,
 * reads the value with ParseInteger and stores it through the entry's member pointer. A complaint
 * or a help request returns at once with run still false, so BuildOptions is meant for the flags
 * of an outcome whose run is true.
 */
#include "cmd/main/flags.h"

#include <array>

#include "base/text.h"

namespace geotrace {
namespace {

// An alias: clang-format 14 and 19 space a member pointer declarator apart.
using FlagField = int64_t FlagValues::*;

// The default here is what the usage text prints; the value in force without the flag comes from
// FlagValues, so the two must be changed together.
struct FlagDefinition {
  const char* name;
  int64_t defaultValue;
  const char* usage;
  FlagField field;
};

// Sorted by name: the usage text lists them in this order.
constexpr std::array<FlagDefinition, 4> kFlags = {{
    {"f", 1, "Set the first used time-to-live, default 1", &FlagValues::firstTtl},
    {"m", 30,
     "Set the max time-to-live (max number of hops) used in outgoing probe packets, default 30",
     &FlagValues::maxTtl},
    {"q", 1, "Set the number of probes per \"ttl\" to nqueries, default 1", &FlagValues::probes},
    {"w", 500, "Set the query timeout(ms), default 500", &FlagValues::timeoutMs},
}};

const FlagDefinition* FindFlag(std::string_view name) {
  for (const FlagDefinition& flag : kFlags) {
    if (name == flag.name) return &flag;
  }
  return nullptr;
}

constexpr auto Lower = AsciiLower;

// Underscores may only separate digits, or a base prefix from a digit.
bool UnderscoresWellPlaced(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  // The prefix counts as a digit, which allows an underscore right after it, as in 0x_ff.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Catches a leading underscore and a doubled one: in "1__2" the second finds saw at '_'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

CommandLine Complaint(std::string_view programName, const std::string& message) {
  CommandLine outcome;
  outcome.exitStatus = 2;
  outcome.errorText = message + "\n" + UsageText(programName);
  return outcome;
}

}  // namespace

std::string UsageText(std::string_view programName) {
  std::string text = "Usage of " + std::string(programName) + ":\n";
  for (const FlagDefinition& flag : kFlags) {
    text += "  -" + std::string(flag.name) + " int\n    \t" + flag.usage + " (default " +
            std::to_string(flag.defaultValue) + ")\n";
  }
  return text;
}

std::optional<int64_t> ParseInteger(std::string_view text, std::string& error) {
  static const std::string kParseError = "parse error";
  static const std::string kRangeError = "value out of range";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    error = kParseError;
    return std::nullopt;
  }
  // Kept with its base prefix, since the underscore check needs to see it.
  const std::string_view unsignedText = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // With fewer than three characters there is no digit after the prefix. "0x" then falls to the
    // octal branch, where the x is rejected as a digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // A lone "0" leaves nothing to read, and the magnitude stays 0, which is the right value.
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t magnitude = 0;
  bool underscores = false;
  // Overflow counts only once the whole text has the syntax of an integer.
  bool overflowed = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Every letter gets a value, a as 10 up to z as 35, and the comparison with the base below
      // rejects those that do not belong.
      digit = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      error = kParseError;
      return std::nullopt;
    }
    if (digit >= base) {
      error = kParseError;
      return std::nullopt;
    }
    // Once set, the flag stays set and the arithmetic stops, but the remaining characters are
    // still checked: a long number ending in "?" is a parse error, not a range error.
    overflowed = overflowed || __builtin_mul_overflow(magnitude, base, &magnitude) ||
                 __builtin_add_overflow(magnitude, digit, &magnitude);
  }
  if (underscores && !UnderscoresWellPlaced(unsignedText)) {
    error = kParseError;
    return std::nullopt;
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is out of range.
  if (overflowed || (negative ? magnitude > kMinMagnitude : magnitude >= kMinMagnitude)) {
    error = kRangeError;
    return std::nullopt;
  }
  // Two's complement negation in unsigned arithmetic keeps INT64_MIN exact.
  return static_cast<int64_t>(negative ? uint64_t{0} - magnitude : magnitude);
}

// Flags are read up to the first argument that is not one, which becomes the destination; whatever
// follows it is not looked at. A flag given twice keeps its last value.
CommandLine ParseCommandLine(std::string_view programName, const std::vector<std::string>& args) {
  CommandLine outcome;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // destination, or a lone "-"
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++next;
        break;
      }
    }
    std::string name = arg.substr(hyphens);
    // One or two hyphens mean the same, so "--m" is "-m", while "---m" still has a hyphen in front
    // of its name here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Complaint(programName, "bad flag syntax: " + arg);
    }
    ++next;
    std::optional<std::string> value;
    // "-m=5" splits into m and 5. "-m=" gives an empty value, which is present and therefore fails
    // as a parse error instead of taking the next argument.
    if (size_t equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const FlagDefinition* flag = FindFlag(name);
    if (flag == nullptr) {
      // Reached after the table search, so a flag defined under either name would win over help.
      // The exit status stays 0.
      if (name == "h" || name == "help") {
        CommandLine help;
        help.errorText = UsageText(programName);
        return help;
      }
      return Complaint(programName, "flag provided but not defined: -" + name);
    }
    if (!value) {
      if (next == args.size()) return Complaint(programName, "flag needs an argument: -" + name);
      value = args[next++];  // taken whatever it holds, so "-m -1" works
    }
    std::string error;
    std::optional<int64_t> number = ParseInteger(*value, error);
    if (!number) {
      return Complaint(programName, "invalid value " + QuotePrintable(*value) + " for flag -" +
                                        name + ": " + error);
    }
    outcome.flags.*(flag->field) = *number;
  }
  if (next < args.size()) outcome.destination = args[next];
  outcome.run = true;
  return outcome;
}

TracerouteOptions BuildOptions(const FlagValues& flags) {
  TracerouteOptions options;
  // The unsigned detour makes the wrap well defined, as signed overflow would not be. The defaults
  // give 0 retries and 31 max hops.
  options.SetRetries(static_cast<int64_t>(static_cast<uint64_t>(flags.probes) - 1));
  options.SetMaxHops(static_cast<int64_t>(static_cast<uint64_t>(flags.maxTtl) + 1));
  options.SetFirstHop(flags.firstTtl);
  options.SetTimeoutMs(flags.timeoutMs);
  return options;
}

}  // namespace geotrace
