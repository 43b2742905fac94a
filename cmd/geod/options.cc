/*
 * Turns the command line into an Options value or into one error message, and supplies the usage
 * text, the version text and the default thread count. ParseOptions checks each value as
 * getopt_long delivers it, then checks the rules between options once the scan is over. Listen
 * addresses pass through ParseListen and ParseListenAddress, which rewrite their text in one
 * normal form so that duplicates can be found by comparing strings. The scan uses getopt's global
 * variables, so two threads must not parse at the same time.
 */
#include "cmd/geod/options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sched.h>

#include <charconv>
#include <cstring>

#ifndef GEOTRACE_VERSION
// Has to be a string literal, because VersionText joins it to its neighbours at compile time.
#define GEOTRACE_VERSION "unknown"
#endif

namespace geod {
namespace {

constexpr unsigned kMaxThreads = 256;
constexpr std::size_t kMaxConnectionsLimit = 1'000'000;

// Accepts digits alone, with no sign or space. Nine digits reach at most 999,999,999, which fits a
// 32-bit unsigned, so the value cannot overflow before the caller checks its range. Leading zeros
// count towards the nine: "080" is 80, but ten digits are refused whatever their value.
template <typename T>
bool parseDecimal(std::string_view text, T& out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

geotrace::Error listenError(std::string_view text, std::string_view why) {
  return geotrace::Error("--listen " + std::string(text) + ": " + std::string(why));
}

enum OptionCode {
  // Starts above every character code, so a long option cannot be confused with 'h', ':' or '?',
  // and a comparison with kListen tells whether optopt holds a long option.
  kListen = 1000,
  kTlsCert,
  kTlsKey,
  kPlain,
  kData,
  kOverlay,
  kThreads,
  kMaxConnections,
  kMaxConnectionsPerAddress,
  kLogRequests,
  kWaitForData,
  kMapDir,
  kVersion,
};

constexpr option kLongOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"tls-cert", required_argument, nullptr, kTlsCert},
    {"tls-key", required_argument, nullptr, kTlsKey},
    {"plain", no_argument, nullptr, kPlain},
    {"data", required_argument, nullptr, kData},
    {"overlay", required_argument, nullptr, kOverlay},
    {"threads", required_argument, nullptr, kThreads},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"max-connections-per-address", required_argument, nullptr, kMaxConnectionsPerAddress},
    {"log-requests", no_argument, nullptr, kLogRequests},
    {"wait-for-data", no_argument, nullptr, kWaitForData},
    {"map-dir", required_argument, nullptr, kMapDir},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Gives the name to use in messages: 1001 becomes "--tls-cert". A code that is not in the table
// must be a short option's character.
std::string optionName(int code) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
  }
  return std::string("-") + static_cast<char>(code);
}

}  // namespace

geotrace::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress out;
  out.text = std::string(text);
  std::string host;
  std::string_view port;
  // The first character alone decides the family, and with it how the port is found and which
  // address structure is filled.
  bool v6 = !text.empty() && text.front() == '[';
  if (v6) {
    std::size_t close = text.find(']');
    // Refuses "[::1]" for its missing port. "[::1]:" gets past this test and fails below, where an
    // empty port is not a number.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return {{}, listenError(text, "expected [IPV6]:PORT")};
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // Splits at the last colon, so "::1:80" gives the host "::1", whose own colons then lead to
    // the hint about brackets.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return {{}, listenError(text, "expected ADDRESS:PORT")};
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return {{}, listenError(text, "an IPv6 address is written in brackets: [IPV6]:PORT")};
    }
  }
  unsigned portNumber = 0;
  // The range is checked while the number is still an unsigned, because the casts below would
  // silently cut 65536 down to 0. Port 0 is allowed and lets the kernel choose a free one.
  if (!parseDecimal(port, portNumber) || portNumber > 65535) {
    return {{}, listenError(text, "the port is not a number from 0 to 65535")};
  }
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.address);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(portNumber));
    // inet_pton reads a zero-terminated string, hence the std::string copy of the host. It takes
    // numeric addresses only, so no lookup can delay the start.
    if (inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) {
      return {{}, listenError(text, "not an IPv6 address")};
    }
    out.length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.address);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(portNumber));
    if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) {
      return {{}, listenError(text, "not an IPv4 address (host names are not looked up)")};
    }
    out.length = sizeof(sockaddr_in);
  }
  // Replaces the text as typed by its normal form: "[0:0::1]:080" becomes "[::1]:80". The
  // duplicate check in ParseOptions depends on this.
  out.text = SocketAddressText(out.address);
  return {out, {}};
}

// Gives one address, or two for "localhost:", which stands for the IPv4 and the IPv6 loopback on
// the same port. The prefix is matched exactly, in lower case.
geotrace::Result<std::vector<ListenAddress>> ParseListen(std::string_view text) {
  constexpr std::string_view kLocalhost = "localhost:";
  if (!text.starts_with(kLocalhost)) {
    auto address = ParseListenAddress(text);
    if (address.error) return {{}, address.error};
    return {{std::move(address.value)}, {}};
  }
  std::string_view port = text.substr(kLocalhost.size());
  std::vector<ListenAddress> out;
  for (const std::string& host : {std::string("127.0.0.1:"), std::string("[::1]:")}) {
    auto address = ParseListenAddress(host + std::string(port));
    // Both hosts are fixed and valid, so a failure can only come from what followed "localhost:".
    // The message quotes the argument as the user typed it.
    if (address.error) return {{}, listenError(text, "the port is not a number from 0 to 65535")};
    address.value.form = text;
    out.push_back(std::move(address.value));
  }
  return {out, {}};
}

// Any family other than AF_INET6 is read as IPv4, so the caller must pass one of the two.
// INET6_ADDRSTRLEN is long enough for both.
std::string SocketAddressText(const sockaddr_storage& address) {
  char buffer[INET6_ADDRSTRLEN];
  if (address.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &sa->sin6_addr, buffer, sizeof buffer);
    return "[" + std::string(buffer) + "]:" + std::to_string(ntohs(sa->sin6_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&address);
  inet_ntop(AF_INET, &sa->sin_addr, buffer, sizeof buffer);
  return std::string(buffer) + ":" + std::to_string(ntohs(sa->sin_port));
}

geotrace::Result<Options> ParseOptions(int argc, char** argv) {
  Options options;
  auto fail = [](std::string message) {
    return geotrace::Result<Options>{{}, geotrace::Error(std::move(message))};
  };
  bool overlayGiven = false;
  bool mapDirGiven = false;
  optind = 0;  // a fresh scan, also when called more than once
  // Silences getopt's own messages; errors are returned to the caller instead.
  opterr = 0;
  int code;
  // The leading ':' makes a missing value come back as ':' instead of '?', so that it gets its own
  // message.
  while ((code = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
    // optarg is null for an option without a value, and a string_view must not be built from a
    // null pointer.
    std::string_view value = optarg != nullptr ? optarg : "";
    switch (code) {
      case kListen: {
        auto addresses = ParseListen(value);
        if (addresses.error) return fail(addresses.error.message());
        for (ListenAddress& address : addresses.value) options.listen.push_back(std::move(address));
        break;
      }
      case kTlsCert:
        options.tlsCert = value;
        break;
      case kTlsKey:
        options.tlsKey = value;
        break;
      case kPlain:
        options.plain = true;
        break;
      case kData:
        options.files.data.emplace_back(value);
        break;
      case kOverlay:
        // A separate flag, not a test for an empty string, so that an overlay given with an empty
        // value counts as given too.
        if (overlayGiven) return fail("--overlay may be given once");
        overlayGiven = true;
        options.files.overlay = value;
        break;
      case kThreads:
        // Zero is refused because Options uses it to mean that no number was given, in which case
        // the service calls DefaultThreads.
        if (!parseDecimal(value, options.threads) || options.threads < 1 ||
            options.threads > kMaxThreads) {
          return fail("--threads " + std::string(value) + ": expected a number from 1 to " +
                      std::to_string(kMaxThreads));
        }
        break;
      case kMaxConnections:
        if (!parseDecimal(value, options.maxConnections) || options.maxConnections < 1 ||
            options.maxConnections > kMaxConnectionsLimit) {
          return fail("--max-connections " + std::string(value) + ": expected a number from 1 to " +
                      std::to_string(kMaxConnectionsLimit));
        }
        break;
      case kMaxConnectionsPerAddress:
        if (!parseDecimal(value, options.maxConnectionsPerAddress) ||
            options.maxConnectionsPerAddress < 1 ||
            options.maxConnectionsPerAddress > kMaxConnectionsLimit) {
          return fail("--max-connections-per-address " + std::string(value) +
                      ": expected a number from 1 to " + std::to_string(kMaxConnectionsLimit));
        }
        break;
      case kLogRequests:
        options.logRequests = true;
        break;
      case kWaitForData:
        options.waitForData = true;
        break;
      case kMapDir:
        // An empty directory would mean a map without land, so it cannot be asked for this way.
        if (value.empty()) return fail("--map-dir needs a directory");
        options.mapDir = value;
        mapDirGiven = true;
        break;
      case kVersion:
        options.action = Options::Action::kVersion;
        // Returns at once, so --version and --help work without the required options. A bad value
        // that comes before them is still reported.
        return {options, {}};
      case 'h':
        options.action = Options::Action::kHelp;
        return {options, {}};
      case ':':
        return fail(optionName(optopt) + " needs a value");
      default:
        // A long option given a value it does not take ("--plain=yes").
        if (optopt >= kListen) return fail(optionName(optopt) + " takes no value");
        if (optopt != 0) return fail(std::string("unknown option -") + static_cast<char>(optopt));
        // An unknown long option is the argument getopt_long has just read.
        return fail(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // getopt_long moves arguments that are not options to the end, so anything left over is found
  // here wherever it stood.
  if (optind < argc) return fail(std::string("unexpected argument ") + argv[optind]);
  if (options.listen.empty()) return fail("no --listen ADDRESS:PORT given");
  for (std::size_t i = 0; i < options.listen.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (options.listen[i].text == options.listen[j].text &&
          !options.listen[i].text.ends_with(":0")) {
        return fail("--listen " + options.listen[i].text + " given twice");
      }
    }
  }
  bool tlsGiven = !options.tlsCert.empty() || !options.tlsKey.empty();
  if (options.plain && tlsGiven) return fail("--plain excludes --tls-cert and --tls-key");
  if (!options.plain && !tlsGiven) {
    return fail("no --tls-cert FILE and --tls-key FILE given (or --plain for plain HTTP)");
  }
  // Past these two checks either --plain was given without TLS files, or both files are named.
  if (!options.plain && options.tlsCert.empty()) return fail("--tls-key needs --tls-cert FILE");
  if (!options.plain && options.tlsKey.empty()) return fail("--tls-cert needs --tls-key FILE");
  if (options.files.data.empty() && options.files.overlay.empty()) {
    return fail("no --data FILE or --overlay FILE given");
  }
  // The data fetch writes the map's land beside the data.
  if (!mapDirGiven && !options.files.data.empty()) {
    const std::string& first = options.files.data.front();
    std::size_t slash = first.rfind('/');
    // "/srv/geo/a.mmdb" gives "/srv/geo", "a.mmdb" gives "." and "/a.mmdb" gives "/". The last two
    // are spelled out because an empty string would mean no map directory. With only an overlay it
    // stays empty.
    options.mapDir = slash == std::string::npos ? "." : slash == 0 ? "/" : first.substr(0, slash);
  }
  return {options, {}};
}

std::string UsageText() {
  // The defaults of 1024 and 64 are plain text here, so they must be edited along with the values
  // they describe.
  return "usage: geotrace-geod --listen ADDRESS:PORT... (--tls-cert FILE --tls-key FILE | "
         "--plain)\n"
         "                     (--data FILE... [--overlay FILE] | --overlay FILE)\n"
         "                     [--threads N] [--max-connections N]\n"
         "                     [--max-connections-per-address N] [--log-requests]\n"
         "                     [--wait-for-data] [--map-dir DIR]\n"
         "       geotrace-geod --version | --help\n"
         "\n"
         "  --listen ADDRESS:PORT  listen on A.B.C.D:PORT, [IPV6]:PORT or localhost:PORT (the\n"
         "                         loopback addresses this host has); repeatable\n"
         "  --tls-cert FILE        certificate chain (PEM), server certificate first\n"
         "  --tls-key FILE         private key of that certificate (PEM)\n"
         "  --plain                plain HTTP, for use behind a reverse proxy\n"
         "  --data FILE            MaxMind DB (.mmdb) file or ASN range CSV; repeatable\n"
         "  --overlay FILE         CSV of the deployer's own networks, checked first\n"
         "  --threads N            event loops (default: one per CPU)\n"
         "  --max-connections N    open connections per event loop (default 1024); the\n"
         "                         idlest makes room for a new one\n"
         "  --max-connections-per-address N\n"
         "                         open connections from one client address (default 64)\n"
         "  --log-requests         one line per request answered on standard error\n"
         "  --wait-for-data        start without data while a --data FILE does not exist yet;\n"
         "                         load the files once they are all there\n"
         "  --map-dir DIR          the route map's land-110m.json and topojson-client.min.js\n"
         "                         (default: the folder of the first --data FILE)\n"
         "  --version              show the version and the data's attribution\n"
         "  -h, --help             show this help\n"
         "\n"
         "SIGHUP reloads the data, the overlay and the certificate; SIGTERM stops.\n";
}

std::string VersionText() {
  return "geotrace-geod " GEOTRACE_VERSION "\n" + std::string(geodb::kDataAttribution) + "\n";
}

unsigned DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, not those of the machine, so a restricted affinity
  // gives fewer loops. If the mask cannot be read, one loop is used.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count < 1 ? 1 : static_cast<unsigned>(count);
}

}  // namespace geod
