#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracer/options.h"

namespace geotrace {

/// The four integer flags, holding their defaults until the command line
/// says otherwise.
struct FlagValues {
  int64_t maxTtl = 30;      // -m
  int64_t firstTtl = 1;     // -f
  int64_t probes = 1;       // -q
  int64_t timeoutMs = 500;  // -w
};

/// What the command line asks for. `run` means trace `destination` with
/// `flags`; otherwise the process ends with `exitStatus` after writing
/// `errorText` (the usage, perhaps preceded by a complaint) to standard error.
struct CommandLine {
  bool run = false;
  int exitStatus = 0;
  std::string errorText;
  FlagValues flags;
  std::string destination;
};

/// Parses the arguments that follow the program name. `programName` is the
/// invocation path exactly as received; it heads the usage text.
CommandLine ParseCommandLine(std::string_view programName, const std::vector<std::string>& args);

/// The usage text: header and one two-line entry per flag, sorted by name.
std::string UsageText(std::string_view programName);

/// Reads a signed 64-bit integer with optional sign, base prefix (0x, 0o, 0b,
/// or a leading 0 for octal) and underscores between digits. On failure
/// returns "parse error" or "value out of range" in `error`.
std::optional<int64_t> ParseInteger(std::string_view text, std::string& error);

/// The tracer's settings for these flags: max hops one above -m, retries one
/// below -q, both wrapping in 64-bit two's complement.
TracerouteOptions BuildOptions(const FlagValues& flags);

}  // namespace geotrace
