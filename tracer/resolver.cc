/*
 * Turns destination text into the IPv4 address to trace. destAddr tries the text as a literal and
 * queries the supplied lookup only when both parses fail. An IPv6 literal and a lookup's addresses
 * both end in firstIPv4, which picks the address or the error. No state is kept between calls.
 */
#include "tracer/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace geotrace {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Writes `out` only on a match. Bytes 12 to 15 are the IPv4 address, already in network order, so
// they are copied unswapped.
bool mappedIPv4(const IPv6& address, IPv4& out) {
  if (std::memcmp(address.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return false;
  std::memcpy(out.data(), address.bytes.data() + 12, 4);
  return true;
}

Error lookupError(const std::string& name, const std::string& reason) {
  return Error("lookup " + name + ": " + reason);
}

Error noSuchHost(const std::string& name) { return lookupError(name, "no such host"); }

// The name exists, but a trace needs an IPv4 address and it has none.
Error noIPv4Address(const std::string& name) { return lookupError(name, "no IPv4 address"); }

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

ForwardAnswer systemForwardLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not per socket type
  addrinfo* raw_list = nullptr;
  // Cleared first so that a value left by an earlier call is not reported as this lookup's errno.
  errno = 0;
  ForwardAnswer answer;
  answer.code = getaddrinfo(name.c_str(), nullptr, &hints, &raw_list);
  answer.errnum = errno;
  // Takes ownership before the code is checked, so every return frees the list; unique_ptr skips
  // the deleter for null.
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw_list);
  if (answer.code != 0) return answer;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    // The length is checked before the cast, so the copy cannot read past a short address.
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      IPv4 address;
      std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr,
                  4);
      answer.addresses.emplace_back(address);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      IPv6 address;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
      address.scopeId = in6->sin6_scope_id;
      answer.addresses.emplace_back(address);
    }
  }
  return answer;
}

Error resolverError(const std::string& name, int gai_code, int errnum) {
  switch (gai_code) {
    // The guarded codes are not defined on every platform; where they exist, they share this
    // reason.
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return noSuchHost(name);
    case EAI_SYSTEM:
      return lookupError(name, systemErrorText(errnum));
    default:
      return lookupError(name, lowerFirst(gai_strerror(gai_code)));
  }
}

Result<IPv4> firstIPv4(const std::string& name, std::span<const ResolvedAddress> addresses) {
  for (const ResolvedAddress& entry : addresses) {
    // The resolver's order decides: a mapped address listed before a plain IPv4 one wins.
    if (const IPv4* v4 = std::get_if<IPv4>(&entry)) return {*v4, {}};
    IPv4 mapped;
    if (mappedIPv4(std::get<IPv6>(entry), mapped)) return {mapped, {}};
  }
  // An empty answer means the name is unknown; reaching the next line means that only unmapped
  // IPv6 addresses were found.
  if (addresses.empty()) return {{}, noSuchHost(name)};
  return {{}, noIPv4Address(name)};
}

Result<IPv4> destAddr(const std::string& destination, const ForwardLookup& lookup) {
  if (destination.empty()) return {{}, noSuchHost(destination)};
  IPv4 literal4;
  if (inet_pton(AF_INET, destination.c_str(), literal4.data()) == 1) return {literal4, {}};
  IPv6 literal6;
  if (inet_pton(AF_INET6, destination.c_str(), literal6.bytes.data()) == 1) {
    // A one-entry answer gives literals the same mapping rule and error text as looked-up names.
    const ResolvedAddress only[] = {literal6};
    return firstIPv4(destination, only);
  }
  const ForwardAnswer answer = lookup(destination);
  // The code is tested first because a failed answer's empty list would otherwise read as "no such
  // host".
  if (answer.code != 0) return {{}, resolverError(destination, answer.code, answer.errnum)};
  return firstIPv4(destination, answer.addresses);
}

std::string systemErrorText(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling buffer.
  return lowerFirst(strerror_r(errnum, buffer, sizeof buffer));
}

}  // namespace geotrace
