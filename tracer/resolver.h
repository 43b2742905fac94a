#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "tracer/hop.h"

namespace geotrace {

/// An IPv6 address, sixteen bytes in network order, with the index of the
/// interface a scoped (link-local) address belongs to; 0 for none.
struct IPv6 {
  std::array<uint8_t, 16> bytes{};
  uint32_t scopeId = 0;

  bool operator==(const IPv6&) const = default;
};

/// One address of a resolver answer, of either family.
using ResolvedAddress = std::variant<IPv4, IPv6>;

/// What one forward query of the system's resolver gave: its getaddrinfo
/// code (0 on success) with errno for EAI_SYSTEM, and on success the
/// addresses in the resolver's order.
struct ForwardAnswer {
  int code = 0;
  int errnum = 0;
  std::vector<ResolvedAddress> addresses;
};

/// A forward query of a name for addresses of both families. The program
/// asks the system's resolver; tests answer from a table.
using ForwardLookup = std::function<ForwardAnswer(const std::string& name)>;

/// The system's resolver (getaddrinfo), with its hosts file and DNS servers.
ForwardAnswer systemForwardLookup(const std::string& name);

/// The destination text as the IPv4 address a trace goes to. An IPv4
/// literal, or an IPv6 literal of the IPv4-mapped form, is taken without a
/// query; any other text is a name asked of `lookup`, and its first IPv4 (or
/// IPv4-mapped) address is the answer. Failures read "lookup DEST: " and the
/// reason: "no such host" for the empty text and for names the resolver does
/// not know, "no IPv4 address" for a destination that exists only as IPv6.
Result<IPv4> destAddr(const std::string& destination,
                      const ForwardLookup& lookup = systemForwardLookup);

/// The first IPv4 address of a resolver answer for `name` (an IPv4-mapped
/// IPv6 address counts with its last four bytes); "lookup NAME: no IPv4
/// address" when it holds only IPv6 ones, "lookup NAME: no such host" when
/// it holds none at all.
Result<IPv4> firstIPv4(const std::string& name, std::span<const ResolvedAddress> addresses);

/// The resolver's failure `gai_code` (with `errnum` for EAI_SYSTEM) as the
/// tracer reports it: "lookup NAME: " and a lower-case reason.
Error resolverError(const std::string& name, int gai_code, int errnum);

/// The system's description of `errnum` in lower case, as the tracer reports
/// it: "operation not permitted", "too many open files".
std::string systemErrorText(int errnum);

}  // namespace geotrace
